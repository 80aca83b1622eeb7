# Data side: configuration text, device lifecycle, pipelines, DNS answers.
qv_test(NAME wg_data_tests SOURCES uapi_test.cpp device_test.cpp dns_proxy_test.cpp work_queue_test.cpp LIBS qv_wireguard qv_common qv_testkit TIMEOUT 120)
