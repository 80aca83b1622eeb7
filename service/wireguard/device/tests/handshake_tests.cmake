# Cookie and index-table units need no device: build them from their sources.
qv_test(NAME wg_cookie_tests
  SOURCES cookie_test.cpp ../src/cookie.cpp ../src/indextable.cpp ../src/handshake_messages.cpp
  LIBS qv_wg_noise qv_wg_replay qv_wg_tai64n qv_common)
target_include_directories(wg_cookie_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../include)

qv_test(NAME wg_handshake_tests SOURCES handshake_ops_test.cpp handshake_net_test.cpp handshake_timers_test.cpp LIBS qv_wireguard qv_common TIMEOUT 60)
target_compile_definitions(wg_handshake_tests PRIVATE QV_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
