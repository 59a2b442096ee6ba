#!/usr/bin/env bash
# shellcheck shell=bash
# Prepares the development environment and (re)installs vantlo into it:
#   - Debian packages the build needs (installed only when missing),
#   - .venv on Python 3.12 with the pinned build and test tools (reinstalled
#     only when requirements-*.txt change),
#   - `pip install .` into .venv, incremental thanks to the persistent build/
#     folder.
# Sourced by scripts/demo and scripts/test; `bash scripts/setup.sh` runs it alone.
# scripts/sanitize sources it with VANTLO_VENV (another environment),
# VANTLO_APT_EXTRA (more Debian packages) and the array VANTLO_INSTALL_ARGS
# (more `pip install` arguments) set.

set -euo pipefail

VANTLO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$VANTLO_ROOT"

_log() { printf '[setup] %s\n' "$*" >&2; }
_die() { printf '[setup] error: %s\n' "$*" >&2; exit 1; }

# --- Debian packages ---------------------------------------------------------
# Compilers for the extension and its C dependencies; tzdata for zoneinfo.
# shellcheck disable=SC2206  # a space-separated list by design
_apt_packages=(gcc g++ tzdata ${VANTLO_APT_EXTRA:-})
if command -v dpkg-query >/dev/null 2>&1; then
  _missing=()
  for _p in "${_apt_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$_p" 2>/dev/null | grep -q 'install ok installed'; then
      _missing+=("$_p")
    fi
  done
  if ((${#_missing[@]})); then
    _sudo=()
    if [ "$(id -u)" -ne 0 ]; then
      command -v sudo >/dev/null 2>&1 || _die "need root or sudo to install: ${_missing[*]}"
      _sudo=(sudo)
    fi
    _log "installing Debian packages: ${_missing[*]}"
    "${_sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${_sudo[@]}" apt-get install -y -qq --no-install-recommends "${_missing[@]}"
  fi
fi

# --- Python 3.12 -------------------------------------------------------------
_is_py312() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1; }
_py312=""
for _c in /root/.pyenv/versions/3.12.1/bin/python "$(command -v python3.12 || true)"; do
  if [ -n "$_c" ] && [ -x "$_c" ] && _is_py312 "$_c"; then
    _py312="$_c"
    break
  fi
done
[ -n "$_py312" ] || _die "Python 3.12 not found: expected /root/.pyenv/versions/3.12.1/bin/python or python3.12 on PATH"

# --- virtual environment -----------------------------------------------------
VANTLO_VENV="${VANTLO_VENV:-$VANTLO_ROOT/.venv}"
if ! { [ -x "$VANTLO_VENV/bin/python" ] && _is_py312 "$VANTLO_VENV/bin/python"; }; then
  _log "creating $VANTLO_VENV with $_py312"
  rm -rf "$VANTLO_VENV"
  "$_py312" -m venv "$VANTLO_VENV"
fi
export VIRTUAL_ENV="$VANTLO_VENV"
export PATH="$VANTLO_VENV/bin:$PATH"
unset PYTHONHOME

_stamp="$VANTLO_VENV/.vantlo-requirements.sha256"
_want="$(cat requirements-build.txt requirements-test.txt | sha256sum | cut -d' ' -f1)"
if [ "$(cat "$_stamp" 2>/dev/null || true)" != "$_want" ]; then
  _log "installing pinned build and test requirements"
  python -m pip install --disable-pip-version-check -q -r requirements-build.txt -r requirements-test.txt
  printf '%s\n' "$_want" >"$_stamp"
fi

# --- build and install -------------------------------------------------------
# The build tools are in .venv already, so skip pip's throw-away build
# environment; the persistent build/ folder keeps rebuilds incremental.
# VANTLO_BUILD_VERBOSE=1 shows the whole build log, compiler warnings included.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"
_verbosity=-q
if [ -n "${VANTLO_BUILD_VERBOSE:-}" ]; then
  _verbosity=-v
fi
_log "building and installing vantlo into ${VANTLO_VENV#"$VANTLO_ROOT"/}"
python -m pip install --disable-pip-version-check --no-build-isolation "$_verbosity" \
  ${VANTLO_INSTALL_ARGS[@]+"${VANTLO_INSTALL_ARGS[@]}"} .
