# Sourced by the other scripts: installs the build and test tools that are
# missing, when running as root on a Debian machine. Messages go to stderr so
# that scripts/run.sh keeps standard output for the tool alone.
fsops_need() {  # fsops_need COMMAND-OR-FILE PACKAGE...
  local probe=$1; shift
  if [ "${probe#/}" != "$probe" ]; then [ -e "$probe" ] && return 0; else command -v "$probe" >/dev/null 2>&1 && return 0; fi
  FSOPS_MISSING="${FSOPS_MISSING:-} $*"
}

fsops_install_missing() {
  [ -n "${FSOPS_MISSING:-}" ] || return 0
  if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "missing packages:${FSOPS_MISSING}; install them and run again" >&2
    return 1
  fi
  echo "installing:${FSOPS_MISSING}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2 && apt-get install -y -qq --no-install-recommends ${FSOPS_MISSING} >&2
  FSOPS_MISSING=
}
