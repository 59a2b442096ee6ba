#!/usr/bin/env bash
# shellcheck shell=bash
# Prepares the development environment and (re)installs vantlo into it:
#   - Debian packages the build needs (installed only when missing; needs root
#     or sudo only then),
#   - .venv on Python 3.12 ($VANTLO_PYTHON, else python3.12 on PATH, else
#     pyenv's 3.12) with the pinned build and test tools (reinstalled only when
#     requirements-*.txt change),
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
# Installed only when missing: as root directly, otherwise through sudo. With
# everything present, nothing here needs root. VANTLO_APT_EXTRA adds packages
# (the sanitizer build's clang, say).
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
      if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
        _sudo=(sudo -n)
      elif command -v sudo >/dev/null 2>&1 && [ -t 0 ]; then
        _sudo=(sudo) # asks for the password on this terminal
      else
        _die "missing Debian packages: ${_missing[*]}. Ask an administrator to run:
    apt-get install ${_missing[*]}
then run this again (as root, or with sudo rights, the set-up installs them itself)."
      fi
    fi
    _log "installing Debian packages: ${_missing[*]}"
    "${_sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${_sudo[@]}" apt-get install -y -qq --no-install-recommends "${_missing[@]}"
  fi
fi

# --- Python 3.12 -------------------------------------------------------------
# Looked for in this order: $VANTLO_PYTHON, python3.12 on PATH, pyenv's 3.12.
_is_py312() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1; }
_find_py312() {
  local c
  # (A pyenv shim for python3.12 is on PATH even when 3.12 is not selected;
  # running it then fails, so every candidate is run, not just found.)
  c="$(command -v python3.12 || true)"
  if [ -n "$c" ] && _is_py312 "$c"; then
    printf '%s\n' "$c"
    return 0
  fi
  if command -v pyenv >/dev/null 2>&1; then
    c="$(pyenv prefix 3.12 2>/dev/null | head -n 1 || true)"
    if [ -n "$c" ] && _is_py312 "$c/bin/python"; then
      printf '%s\n' "$c/bin/python"
      return 0
    fi
    c="$(PYENV_VERSION=3.12 pyenv which python 2>/dev/null || true)"
    if [ -n "$c" ] && _is_py312 "$c"; then
      printf '%s\n' "$c"
      return 0
    fi
  fi
  return 1
}
_pick_py312() {
  if [ -n "${VANTLO_PYTHON:-}" ]; then
    _py312="$(command -v "$VANTLO_PYTHON" || true)"
    { [ -n "$_py312" ] && _is_py312 "$_py312"; } ||
      _die "VANTLO_PYTHON=$VANTLO_PYTHON is not a Python 3.12 interpreter that this user can run"
  else
    _py312="$(_find_py312)" || _die "no Python 3.12 found (tried \$VANTLO_PYTHON, python3.12 on PATH, pyenv).
Install CPython 3.12 with its venv module (for example 'pyenv install 3.12', or
the python3.12 and python3.12-venv packages where your system has them), then
run this again, or point VANTLO_PYTHON at its interpreter:
    VANTLO_PYTHON=/path/to/python3.12 bash scripts/test"
  fi
}

# --- virtual environment -----------------------------------------------------
# A working .venv is kept; the interpreter is only looked for to create one.
# VANTLO_VENV names another (the sanitizer build keeps its own).
VANTLO_VENV="${VANTLO_VENV:-$VANTLO_ROOT/.venv}"
if ! { [ -x "$VANTLO_VENV/bin/python" ] && _is_py312 "$VANTLO_VENV/bin/python"; }; then
  _pick_py312
  _log "creating $VANTLO_VENV with $_py312"
  rm -rf "$VANTLO_VENV"
  "$_py312" -m venv "$VANTLO_VENV" || _die "$_py312 could not create a virtual environment (on Debian, install its venv package)"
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
