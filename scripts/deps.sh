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
  local formulae="" tools="" p f
  for p in ${FSOPS_MISSING}; do
    case $p in
      g++|clang|libclang-rt-dev) tools=yes; continue ;;  # Apple's clang, with its sanitizers
      ninja-build) f=ninja ;;
      libgtest-dev|googletest) f=googletest ;;
      groff-base) f=groff ;;
      *) f=$p ;;
    esac
    case " $formulae " in *" $f "*) ;; *) formulae="$formulae $f" ;; esac
  done
  [ -z "$formulae" ] || echo "  brew install${formulae}"
  [ -z "$tools" ] || echo "  xcode-select --install    # Apple's command-line tools: clang++, g++"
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

# The number of parallel jobs for every build and test step: FSOPS_JOBS, or
# else every CPU. The one default for all the scripts.
fsops_jobs() {
  local n=${FSOPS_JOBS:-}
  if [ -z "$n" ]; then
    n=$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
  fi
  case $n in
    ''|*[!0-9]*|0) echo "FSOPS_JOBS must be a positive whole number, not '$n'" >&2; return 1 ;;
  esac
  echo "$n"
}

# Where downloaded tools are kept across clones: FSOPS_CACHE, or else fsops/
# in the user's cache directory.
fsops_cache_dir() {
  local home=${HOME:-}
  [ -n "$home" ] || home=$(cd ~ 2>/dev/null && pwd) || home=/tmp
  if [ -n "${FSOPS_CACHE:-}" ]; then
    echo "$FSOPS_CACHE"
  elif [ "$(uname -s)" = Darwin ]; then
    echo "$home/Library/Caches/fsops"
  else
    echo "${XDG_CACHE_HOME:-$home/.cache}/fsops"
  fi
}

# A directory under the cache that root takes compilers and compiled objects
# from: made when missing, and refused, with the reason on stderr, unless
# this account owns it and everything in it and no other account may write
# to any of it (someone else's cache, or one others may write to, could hand
# root a compiler or an object of their choosing). Links are judged by their
# owner alone, their own mode meaning nothing.
fsops_private_dir() {  # fsops_private_dir DIR
  local dir=$1 me offender
  me=$(id -u)
  mkdir -p -m 700 "$dir" 2>/dev/null || { echo "cannot make the cache directory $dir" >&2; return 1; }
  # Entries that another run renames away underneath are no offence.
  offender=$(find "$dir" \( ! -user "$me" -o ! -type l \( -perm -020 -o -perm -002 \) \) -print 2>/dev/null | head -n 1)
  [ -z "$offender" ] && return 0
  if [ "$(ls -ldn "$offender" | awk '{ print $3 }')" != "$me" ]; then
    echo "$offender in the cache belongs to another account" >&2
  else
    echo "$offender in the cache is writable by other accounts" >&2
  fi
  return 1
}

# The compiler cache of the builds: ccache, its objects kept in
# FSOPS_CACHE/ccache (checked as fsops_private_dir checks), so that a second
# clone, anywhere, compiles only what changed. Exports what ccache reads, with
# paths under SOURCE_DIR hashed relative to the build directory
# (CCACHE_BASEDIR); leaves it unset, and says why, where there is no ccache or
# the cache fails its check.
fsops_use_ccache() {  # fsops_use_ccache SOURCE_DIR
  fsops_ccache_on=0
  command -v ccache >/dev/null 2>&1 || { echo "no ccache: every object is compiled" >&2; return 0; }
  local top dir
  top=$(fsops_cache_dir)
  dir=$top/ccache
  fsops_private_dir "$top" && mkdir -p -m 700 "$dir" ||
    { echo "the compiler cache is not used: every object is compiled" >&2; return 0; }
  export CCACHE_DIR=$dir CCACHE_BASEDIR=$1 CCACHE_UMASK=077
  fsops_ccache_on=1
}

# Sets fsops_ccache_cmake to the CMake settings of the build directory DIR
# that put ccache in front of its compilers (none when fsops_use_ccache found
# none). The debug information names DIR ".", so that the objects of builds
# in other clones, or beside it with the same flags, are the same.
fsops_ccache_for() {  # fsops_ccache_for DIR
  fsops_ccache_cmake=()
  [ "${fsops_ccache_on:-0}" = 1 ] || return 0
  fsops_ccache_cmake=(
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
    "-DCMAKE_CXX_FLAGS=-fdebug-prefix-map=$1=."
  )
}

# On a Mac, the Python that the document checks run with: a virtual
# environment inside the build directory DIR with jsonschema, made when
# missing (Homebrew's Python refuses packages installed into it, and one in
# the user's site-packages is not seen under sudo). Prints its interpreter.
fsops_python_venv() {  # fsops_python_venv DIR
  local venv=$1/venv
  if [ ! -x "$venv/bin/python3" ] || ! "$venv/bin/python3" -c 'import jsonschema' 2>/dev/null; then
    echo "== a Python environment with jsonschema in $venv" >&2
    python3 -m venv --clear "$venv" >&2 &&
      "$venv/bin/python3" -m pip install --quiet --disable-pip-version-check jsonschema >&2 ||
      { echo "could not set up $venv (python3 -m venv, then pip install jsonschema)" >&2; return 1; }
  fi
  echo "$venv/bin/python3"
}

# Whether clang++ links a program built with -fsanitize=LIST: asks the
# compiler itself, since where its runtimes live and what they are called
# differ from one clang layout to the next.
fsops_clang_links() {  # fsops_clang_links LIST
  local probe status
  probe=$(mktemp -d) || return 1
  case ",$1," in
    *,fuzzer,*) echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' ;;
    *) echo 'int main() { return 0; }' ;;
  esac >"$probe/probe.cpp"
  clang++ -fsanitize="$1" "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1
  status=$?
  rm -rf "$probe"
  return $status
}
