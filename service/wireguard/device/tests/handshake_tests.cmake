# Cookie and index-table units need no device: build them from their sources.
qv_test(NAME wg_cookie_tests
  SOURCES cookie_test.cpp ../src/cookie.cpp ../src/indextable.cpp ../src/handshake_messages.cpp
  LIBS qv_wg_noise qv_wg_replay qv_wg_tai64n qv_common)
target_include_directories(wg_cookie_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../include
                           ${CMAKE_CURRENT_SOURCE_DIR}/../../noise/tests)

qv_test(NAME wg_handshake_tests SOURCES handshake_ops_test.cpp handshake_net_test.cpp handshake_timers_test.cpp LIBS qv_wireguard qv_common qv_testkit TIMEOUT 60)
target_compile_definitions(wg_handshake_tests PRIVATE QV_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
target_include_directories(wg_handshake_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../../noise/tests)

# Fuzzing of the handshake messages (clang, QV_FUZZ=ON).
if(QV_FUZZ)
  add_executable(fuzz_wg_handshake_messages fuzz_handshake_messages.cpp ../src/cookie.cpp ../src/indextable.cpp
                 ../src/handshake_messages.cpp)
  target_include_directories(fuzz_wg_handshake_messages PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../include)
  target_compile_options(fuzz_wg_handshake_messages PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_wg_handshake_messages PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_wg_handshake_messages PRIVATE qv_wg_noise qv_wg_replay qv_wg_tai64n qv_common)
endif()
