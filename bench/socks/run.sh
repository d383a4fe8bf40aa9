#!/usr/bin/env bash
# The SOCKS5 proxy benchmark: builds an optimised tree (build-bench, or the folder given) and
# runs socks_bench, which prints the direct and proxied download rates, their ratios and the
# proxy's memory per idle stream. Extra arguments go to socks_bench (--mib N, --parallel N,
# --idle N).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${BUILD_DIR:-build-bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=ON -DVELMORA_BENCH=ON \
  -DVELMORA_UI=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-6}" --target socks_bench velmora-test-peer
exec "$build/bench/socks/socks_bench" "$@"
