# Shared start of the run scripts that time ours against a peer in rounds
# pinned to the same processors. Source it, then call
#   pinned_setup DEFAULT_ROUNDS DEFAULT_CPUS BINARY_UNDER_BUILD [build dir] [rounds] [cpus]
# which sets top, build, rounds, cpus and bin, and prints the machine load.
pinned_setup() {
  local default_rounds=$1 default_cpus=$2 rel=$3
  shift 3
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=$(cd "${1:-$top/build}" && pwd)
  rounds=${2:-$default_rounds}
  cpus=${3:-$default_cpus}
  bin="$build/$rel"
  [ -x "$bin" ] || { echo "build $(basename "$rel") first"; exit 1; }
  echo "load: $(uptime | sed 's/.*load average: //')  cpus: $cpus"
}
