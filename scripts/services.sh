#!/usr/bin/env bash
# shellcheck shell=bash
# What the integration tests (tests/integrations) need, sourced by scripts/test
# after scripts/setup.sh:
#   - the Python packages of requirements-integrations.txt in .venv
#     (reinstalled only when that file changes);
#   - Debian's redis-server, installed with apt-get only when missing (as root,
#     or through sudo), started on 127.0.0.1 on a free port, without
#     persistence, in a scratch folder; its URL is exported as
#     VANTLO_REDIS_URL, and it is stopped by its PID when the sourcing shell
#     exits.
# Celery's worker, the Dask cluster and the Kafka mock cluster are started by
# the tests themselves.

_svc_log() { printf '[services] %s\n' "$*" >&2; }
_svc_die() { printf '[services] error: %s\n' "$*" >&2; exit 1; }

_int_stamp="$VANTLO_VENV/.vantlo-integrations.sha256"
_int_want="$(sha256sum "$VANTLO_ROOT/requirements-integrations.txt" | cut -d' ' -f1)"
if [ "$(cat "$_int_stamp" 2>/dev/null || true)" != "$_int_want" ]; then
  _svc_log "installing the integration tests' packages"
  python -m pip install --disable-pip-version-check -q -r "$VANTLO_ROOT/requirements-integrations.txt"
  printf '%s\n' "$_int_want" >"$_int_stamp"
fi

if ! command -v redis-server >/dev/null 2>&1; then
  _svc_sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      _svc_sudo=(sudo -n)
    else
      _svc_die "redis-server is missing. Ask an administrator to run:
    apt-get install redis-server
or leave the integration tests out: VANTLO_INTEGRATIONS=0 bash scripts/test"
    fi
  fi
  _svc_log "installing Debian's redis-server"
  "${_svc_sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${_svc_sudo[@]}" apt-get install -y -qq --no-install-recommends redis-server
fi

_redis_dir="$(mktemp -d)"
_redis_port="$(python -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')"
redis-server --bind 127.0.0.1 --port "$_redis_port" --save '' --appendonly no \
  --dir "$_redis_dir" --daemonize no --loglevel warning >"$_redis_dir/redis.log" 2>&1 &
_redis_pid=$!
_stop_redis() {
  kill "$_redis_pid" 2>/dev/null || true
  wait "$_redis_pid" 2>/dev/null || true
  rm -rf "$_redis_dir"
}
trap _stop_redis EXIT

# Ready when it answers PING; bounded wait.
for _ in $(seq 1 300); do
  if python - "$_redis_port" <<'PY' 2>/dev/null
import socket, sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1) as s:
    s.sendall(b"PING\r\n")
    sys.exit(0 if s.recv(16).startswith(b"+PONG") else 1)
PY
  then
    break
  fi
  kill -0 "$_redis_pid" 2>/dev/null || _svc_die "redis-server exited: $(cat "$_redis_dir/redis.log")"
  sleep 0.1
done
export VANTLO_REDIS_URL="redis://127.0.0.1:$_redis_port"
_svc_log "redis-server $_redis_pid on $VANTLO_REDIS_URL"
