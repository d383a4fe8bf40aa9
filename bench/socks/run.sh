#!/usr/bin/env bash
# The SOCKS5 proxy benchmark: builds an optimised tree (build-bench, or the folder given) and
# runs socks_bench, which prints request -> reply times, sequential connections per second,
# download and upload rates with the proxy's CPU per GiB, and the proxy's memory per idle
# stream, each direct, through the proxy and through microsocks (scripts/install-deps --test).
# Extra arguments go to socks_bench (--mib N, --parallel N, --idle N, --connections N).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${BUILD_DIR:-build-bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=ON -DVELMORA_BENCH=ON \
  -DVELMORA_UI=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-6}" --target socks_bench velmora-test-peer
exec "$build/bench/socks/socks_bench" "$@"
