# Device lifecycle: the timer scheduler, and tasks that cannot be started.
qv_test(NAME wg_lifecycle_tests SOURCES timer_test.cpp thread_start_test.cpp LIBS qv_wireguard qv_common qv_testkit TIMEOUT 120)
