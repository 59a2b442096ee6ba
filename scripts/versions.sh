# shellcheck shell=bash
# The CPython versions that vantlo is built and tested on, the first the
# default. Sourced by scripts/setup.sh and by the scripts that run on each
# (test, bench, wheel); src/py/internals.hpp knows the same versions.
# shellcheck disable=SC2034  # read by the scripts that source this
VANTLO_VERSIONS=(3.12 3.13)
