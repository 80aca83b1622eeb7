# Shared build helpers.

# Adds every immediate sub-folder that has a CMakeLists.txt, in name order.
function(qv_add_subdirs)
  file(GLOB children CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# qv_test(NAME name SOURCES a.cpp ... LIBS lib ... [LABELS l ...] [TIMEOUT s])
# One GoogleTest executable; every TEST becomes its own ctest entry.
function(qv_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} qv_testkit GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # A test's own code (fixtures, assertions) needs no optimiser: -Og
  # compiles it a third faster, and the code it tests keeps its level.
  if(QV_TEST_OPT)
    target_compile_options(${T_NAME} PRIVATE ${QV_TEST_OPT})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # LOCK: a ctest resource the program's tests never share with another
  # holder (they look at machine-wide state, such as the process table).
  # An empty value would drop out of the property list and shift every
  # pair after it (LABELS would take the name RESOURCE_LOCK), so only
  # properties with a value are passed.
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${T_NAME}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props}
    DISCOVERY_TIMEOUT 60)
endfunction()

# qv_proto_library(NAME target PROTOS a.proto ... [IMPORT_DIRS d ...] [GRPC])
# Compiles .proto files (paths relative to the current folder, which is also
# the import root) into one static library.
function(qv_proto_library)
  cmake_parse_arguments(P "GRPC" "NAME" "PROTOS;IMPORT_DIRS;LIBS" ${ARGN})
  find_package(Protobuf REQUIRED)
  if(P_GRPC)
    find_package(gRPC CONFIG REQUIRED)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${out})
  set(srcs)
  set(import_args -I${CMAKE_CURRENT_SOURCE_DIR})
  foreach(d ${P_IMPORT_DIRS})
    list(APPEND import_args -I${d})
  endforeach()
  foreach(proto ${P_PROTOS})
    get_filename_component(abs ${proto} ABSOLUTE)
    string(REGEX REPLACE "\\.proto$" "" base ${proto})
    set(gen ${out}/${base}.pb.cc ${out}/${base}.pb.h)
    set(cmd_args --cpp_out=${out})
    if(P_GRPC)
      list(APPEND gen ${out}/${base}.grpc.pb.cc ${out}/${base}.grpc.pb.h)
      list(APPEND cmd_args --grpc_out=${out} --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
    endif()
    add_custom_command(
      OUTPUT ${gen}
      COMMAND protobuf::protoc ${import_args} ${cmd_args} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${proto}"
      VERBATIM)
    foreach(g ${gen})
      if(g MATCHES "\\.cc$")
        list(APPEND srcs ${g})
      endif()
    endforeach()
  endforeach()
  add_library(${P_NAME} STATIC ${srcs})
  target_include_directories(${P_NAME} PUBLIC ${out})
  # Generated code is not ours to keep warning-free.
  target_compile_options(${P_NAME} PRIVATE -Wno-error -w)
  target_link_libraries(${P_NAME} PUBLIC protobuf::libprotobuf ${P_LIBS})
  if(P_GRPC)
    target_link_libraries(${P_NAME} PUBLIC gRPC::grpc++)
  endif()
endfunction()

# qv_fuzz_target(NAME name SOURCES a.cpp ... LIBS lib ...)
# A libFuzzer target under AddressSanitizer and UndefinedBehaviorSanitizer,
# built only with -DQV_FUZZ=ON and clang. The libraries it links carry the
# same instrumentation: a fuzz build compiles every target with it.
function(qv_fuzz_target)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT (QV_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
endfunction()

# Every target defined in dir and the folders below it.
function(_qv_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _qv_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# In a fuzz build: the target fuzz_all (every fuzz executable, nothing else),
# fuzz_targets.txt (their files, for make fuzz), fuzz_libraries.txt (the
# project libraries they link directly) and the test fuzz_instrumentation,
# which checks that those libraries carry the sanitizer and coverage calls.
function(qv_fuzz_collect)
  _qv_targets_below(${CMAKE_SOURCE_DIR} all)
  set(fuzzers)
  set(libs)
  foreach(t ${all})
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "EXECUTABLE" OR NOT t MATCHES "fuzz")
      continue()
    endif()
    list(APPEND fuzzers ${t})
    get_target_property(deps ${t} LINK_LIBRARIES)
    foreach(d ${deps})
      if(TARGET ${d})
        get_target_property(imported ${d} IMPORTED)
        get_target_property(dtype ${d} TYPE)
        if(NOT imported AND dtype MATCHES "^(STATIC|SHARED)_LIBRARY$")
          list(APPEND libs ${d})
        endif()
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES libs)
  add_custom_target(fuzz_all DEPENDS ${fuzzers})
  set(lines "")
  foreach(f ${fuzzers})
    string(APPEND lines "$<TARGET_FILE:${f}>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets.txt CONTENT "${lines}")
  set(lines "")
  foreach(l ${libs})
    string(APPEND lines "$<TARGET_FILE:${l}>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_libraries.txt CONTENT "${lines}")
  add_test(NAME fuzz_instrumentation
           COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check_fuzz_instrumentation.sh ${CMAKE_BINARY_DIR}/fuzz_libraries.txt)
endfunction()
