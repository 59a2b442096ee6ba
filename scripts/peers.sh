#!/usr/bin/env bash
# shellcheck shell=bash
# Installs the pinned benchmark peers and tools (requirements-bench.txt) into
# .venv, again only when that file changes. Sourced after scripts/setup.sh by
# scripts/demo and scripts/bench.

_bench_stamp="$VANTLO_VENV/.vantlo-bench.sha256"
_bench_want="$(sha256sum requirements-bench.txt | cut -d' ' -f1)"
if [ "$(cat "$_bench_stamp" 2>/dev/null || true)" != "$_bench_want" ]; then
  _log "installing pinned benchmark peers"
  python -m pip install --disable-pip-version-check -q -r requirements-bench.txt
  printf '%s\n' "$_bench_want" >"$_bench_stamp"
fi
