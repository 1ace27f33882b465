#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer into build/tsan and runs the ones whose CTest names
# match the arguments (regular expressions, e.g. 'NetDb' 'LoopbackPeers\.'); without
# arguments the network-database, router-context, logging, transports-stress, streaming, SAM-threads, DHT,
# torrents-threads, address-book-threads and proxy tests. Any report of
# ThreadSanitizer fails the test it comes from. Not part of the CI run.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
zorv_setup test
BUILD="${ZORV_TSAN_BUILD:-$ZORV_ROOT/build/tsan}"
zorv_configure "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DZORV_TSAN=ON -DZORV_WERROR=ON -DZORV_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-O1 -g"
cmake --build "$BUILD" -j "$(zorv_jobs)" --target test_libzorv test_libzorv_client test_proxy test_proxy_webrtc
if (($#)); then
  FILTER=$(IFS='|'; echo "$*")
else
  # the router's database, context, garlic-endpoint, log, transports-stress and streaming
  # suites, the SAM bridge with its destinations on their own threads, the DHT (started and stopped while
  # datagrams arrive), the torrents engine driven from a second thread while peers transfer, the address
  # book read from many threads during an import, and every suite of the two proxy programs
  suites=(NetDbTest NetDbExpiryTest NetDbMessageTest NetDbRequestsTest NetDbRequestsWiringTest ProfilingTest
          RouterHashTree Classifier XORMetric ReseedBundleTest ReseedDownloadTest ReseedYggdrasilTest ReseedRedact
          RouterContextTest RouterServiceTest RouterCongestion GarlicEndpoint Log TransportsStress
          StreamThreads StreamingDestinationLimits StreamingDestinationAcceptors StreamTransfer SAMThreadsTest
          DHTTest TorrentsThreads AddressBookThreads)
  for t in test_proxy test_proxy_webrtc; do
    mapfile -t -O "${#suites[@]}" suites < <("$BUILD/tests/$t" --gtest_list_tests | sed -n 's/^\([A-Za-z0-9_]*\)\.$/\1/p')
  done
  FILTER="^($(IFS='|'; echo "${suites[*]}"))\\."
fi
# the transports stress test runs this many seconds
export ZORV_STRESS_SECONDS="${ZORV_STRESS_SECONDS:-10}"
# halt_on_error: a report ends the test process, so CTest counts the test as failed.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$ZORV_ROOT/scripts/tsan.supp}"
cd "$BUILD"
ctest --output-on-failure -j "$(zorv_jobs)" --timeout 900 -R "$FILTER"
