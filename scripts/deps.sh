# Sourced by the other scripts: installs the build and test tools that are
# missing, when running as root on a Debian machine. Messages go to stderr so
# that scripts/run.sh keeps standard output for the tool alone.
fsops_need() {  # fsops_need COMMAND-OR-FILE PACKAGE...
  local probe=$1; shift
  if [ "${probe#/}" != "$probe" ]; then [ -e "$probe" ] && return 0; else command -v "$probe" >/dev/null 2>&1 && return 0; fi
  FSOPS_MISSING="${FSOPS_MISSING:-} $*"
}

# What to install where there is no apt-get (a Mac), for the Debian packages
# named in FSOPS_MISSING: Homebrew's formulae, and the two things that are no
# formula there.
fsops_homebrew_advice() {
  local formulae="" tools="" pip="" p f
  for p in ${FSOPS_MISSING}; do
    case $p in
      g++|clang|libclang-rt-dev) tools=yes; continue ;;  # Apple's clang, with its sanitizers
      python3-jsonschema) pip=yes; continue ;;
      ninja-build) f=ninja ;;
      libgtest-dev|googletest) f=googletest ;;
      groff-base) f=groff ;;
      *) f=$p ;;
    esac
    case " $formulae " in *" $f "*) ;; *) formulae="$formulae $f" ;; esac
  done
  [ -z "$formulae" ] || echo "  brew install${formulae}"
  [ -z "$tools" ] || echo "  xcode-select --install    # Apple's command-line tools: clang++, g++"
  [ -z "$pip" ] || echo "  python3 -m pip install jsonschema"
}

fsops_install_missing() {
  [ -n "${FSOPS_MISSING:-}" ] || return 0
  if ! command -v apt-get >/dev/null 2>&1; then
    { echo "missing:${FSOPS_MISSING}; install them and run again:"; fsops_homebrew_advice; } >&2
    return 1
  fi
  if [ "$(id -u)" != 0 ]; then
    echo "missing packages:${FSOPS_MISSING}; install them and run again" >&2
    return 1
  fi
  echo "installing:${FSOPS_MISSING}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2 && apt-get install -y -qq --no-install-recommends ${FSOPS_MISSING} >&2
  FSOPS_MISSING=
}
