#!/usr/bin/env bash
# shellcheck shell=bash
# Prepares the development environment and (re)installs vantlo into it:
#   - Debian packages the build needs (installed only when missing; needs root
#     or sudo only then),
#   - a virtual environment on CPython 3.12 (.venv), or on the interpreter
#     VANTLO_PYTHON names (.venv-3.13 for 3.13), with the pinned build and
#     test tools (reinstalled only when requirements-*.txt change),
#   - `pip install .` into it, incremental thanks to the persistent build/
#     folder (one tree per interpreter).
# VANTLO_PORTABLE=ON builds with the public C API only, into .venv-portable.
# Sourced by scripts/demo, scripts/test and the others; `bash scripts/setup.sh`
# runs it alone.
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

# --- Python ------------------------------------------------------------------
# CPython 3.12 by default. VANTLO_PYTHON picks another: a version ("3.13"),
# looked for as 3.12 is, or an interpreter (a path or a command name) of
# CPython 3.12 or later. A version is looked for in this order: pythonX.Y on
# PATH, then pyenv's X.Y.
# shellcheck source=scripts/versions.sh
source "$VANTLO_ROOT/scripts/versions.sh"
_default_version="${VANTLO_VERSIONS[0]}"
_want_version="$_default_version"
_want_python=""
if [[ "${VANTLO_PYTHON:-}" =~ ^3\.[0-9]+$ ]]; then
  _want_version="$VANTLO_PYTHON"
elif [ -n "${VANTLO_PYTHON:-}" ]; then
  _want_python="$(command -v "$VANTLO_PYTHON" || true)"
  _want_version="$("$_want_python" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true)"
  if [ -z "$_want_python" ] || [ -z "$_want_version" ]; then
    _die "VANTLO_PYTHON=$VANTLO_PYTHON is not an interpreter that this user can run"
  fi
fi
[ "${_want_version#3.}" -ge 12 ] 2>/dev/null ||
  _die "vantlo needs CPython 3.12 or later, not $_want_version (VANTLO_PYTHON=${VANTLO_PYTHON:-})"
# Whether $1 runs and is CPython of version $_want_version.
_is_wanted() {
  "$1" -c 'import sys
sys.exit(sys.implementation.name != "cpython" or "%d.%d" % sys.version_info[:2] != sys.argv[1])' \
    "$_want_version" >/dev/null 2>&1
}
_find_python() {
  local c
  # (A pyenv shim for pythonX.Y is on PATH even when X.Y is not selected;
  # running it then fails, so every candidate is run, not just found.)
  c="$(command -v "python$_want_version" || true)"
  if [ -n "$c" ] && _is_wanted "$c"; then
    printf '%s\n' "$c"
    return 0
  fi
  if command -v pyenv >/dev/null 2>&1; then
    c="$(pyenv prefix "$_want_version" 2>/dev/null | head -n 1 || true)"
    if [ -n "$c" ] && _is_wanted "$c/bin/python"; then
      printf '%s\n' "$c/bin/python"
      return 0
    fi
    c="$(PYENV_VERSION="$_want_version" pyenv which python 2>/dev/null || true)"
    if [ -n "$c" ] && _is_wanted "$c"; then
      printf '%s\n' "$c"
      return 0
    fi
  fi
  return 1
}
_pick_python() {
  if [ -n "$_want_python" ]; then
    _is_wanted "$_want_python" || _die "VANTLO_PYTHON=$VANTLO_PYTHON is not CPython"
    _python="$_want_python"
  else
    _python="$(_find_python)" || _die "no Python $_want_version found (tried python$_want_version on PATH, pyenv).
Install CPython $_want_version with its venv module (for example 'pyenv install $_want_version', or
the python$_want_version and python$_want_version-venv packages where your system has them), then
run this again, or point VANTLO_PYTHON at its interpreter:
    VANTLO_PYTHON=/path/to/python$_want_version bash scripts/test"
  fi
}

# --- virtual environment -----------------------------------------------------
# One per interpreter: .venv for 3.12, .venv-X.Y for another, and for the
# build with the public C API only (VANTLO_PORTABLE=ON: every fast path that
# relies on the interpreter's private side left out) .venv-portable and
# .venv-X.Y-portable, with build trees of their own. A working one is kept;
# the interpreter is only looked for to create one. VANTLO_VENV names
# another (the sanitizer build keeps its own).
_venv="$VANTLO_ROOT/.venv"
if [ "$_want_version" != "$_default_version" ]; then
  _venv="$_venv-$_want_version"
fi
_portable=""
case "${VANTLO_PORTABLE:-}" in [Oo][Nn] | 1 | [Tt][Rr][Uu][Ee] | [Yy][Ee][Ss]) _portable=1 ;; esac
if [ -n "$_portable" ]; then
  _venv="$_venv-portable"
  VANTLO_INSTALL_ARGS=(
    ${VANTLO_INSTALL_ARGS[@]+"${VANTLO_INSTALL_ARGS[@]}"}
    -C "build-dir=build/portable-{wheel_tag}"
    -C cmake.define.VANTLO_PORTABLE=ON
    # Built for correctness, not speed: one pass unless asked otherwise.
    -C "cmake.define.VANTLO_PGO=${VANTLO_PGO:-OFF}"
  )
fi
VANTLO_VENV="${VANTLO_VENV:-$_venv}"
if ! { [ -x "$VANTLO_VENV/bin/python" ] && _is_wanted "$VANTLO_VENV/bin/python"; }; then
  _pick_python
  _log "creating ${VANTLO_VENV#"$VANTLO_ROOT"/} with $_python"
  rm -rf "$VANTLO_VENV"
  "$_python" -m venv "$VANTLO_VENV" || _die "$_python could not create a virtual environment (on Debian, install its venv package)"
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
# A profile-guided build that fell back says so even when pip is quiet: the
# note stays in its build tree until a training run succeeds there.
for _note in "$VANTLO_ROOT"/build/*/pgo/fell-back; do
  [ -f "$_note" ] || continue
  _tree="${_note%/pgo/fell-back}"
  _log "${_tree#"$VANTLO_ROOT"/}: $(cat "$_note")"
done
