# The two commands of the project: `make test` and `make run`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure build test run stop tsan fuzz lint clean

# Thread-safety check of the shared machinery and the tunnel engine under
# ThreadSanitizer, in a build folder of its own. server_rpc_tests stays out:
# gRPC's threads run in Debian's uninstrumented abseil, which the sanitizer
# cannot see synchronise.
TSAN_BUILD ?= build-tsan
TSAN_TESTS ?= common_tests eventdispatcher_tests kvo_tests cron_tests utils_queue_tests server_unit_tests quorvane_tests ipc_tests process_manager_tests qv_agent_jobmng_test qv_agent_storage_test wg_data_tests wg_handshake_tests wg_lifecycle_tests qv_agent_repository_test

all: build

setup:
	bash scripts/setup.sh

configure:
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  echo "build: configuring $(BUILD)"; \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS); \
	fi

# Ninja prints [done/total] before every step, so a long build shows where it is.
build: configure
	@echo "build: compiling in $(BUILD) with $(JOBS) jobs"
	cmake --build $(BUILD) -j $(JOBS)

test: setup
	$(MAKE) build
	bash scripts/test.sh $(BUILD) $(JOBS)

run: setup
	$(MAKE) build
	bash scripts/run.sh $(BUILD)

# Ends what `make run` started, from another terminal.
stop:
	bash scripts/run.sh stop $(BUILD)

tsan: setup
	@if [ ! -f $(TSAN_BUILD)/build.ninja ]; then \
	  cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BENCH=OFF \
	    -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread $(CMAKE_FLAGS); \
	fi
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	@set -e; for t in $(TSAN_TESTS); do \
	  exe=$$(find $(TSAN_BUILD) -name $$t -type f -perm -u+x | head -n 1); \
	  echo "tsan: $$t"; (cd $$(dirname $$exe) && TSAN_OPTIONS=halt_on_error=1 ./$$t --gtest_brief=1); \
	done

# Every libFuzzer target (clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# with every library it links instrumented the same way), each run for
# FUZZ_SECONDS in a scratch folder, from its <target>.seeds folder when it has
# one (else from an empty corpus). Only the fuzz targets and what they link
# are built; the libraries' instrumentation is checked first, and each target
# reports the coverage it reached (edges, features, runs; its full log is
# runs/<target>.log).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 10
fuzz: setup
	@if [ ! -f $(FUZZ_BUILD)/build.ninja ]; then \
	  cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BENCH=OFF -DQV_FUZZ=ON \
	    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++; \
	fi
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all
	bash scripts/check_fuzz_instrumentation.sh $(FUZZ_BUILD)/fuzz_libraries.txt
	@set -e; mkdir -p $(FUZZ_BUILD)/runs; \
	for exe in $$(cat $(FUZZ_BUILD)/fuzz_targets.txt); do \
	  name=$$(basename $$exe); log=$(FUZZ_BUILD)/runs/$$name.log; \
	  abs=$$(realpath $$exe); seeds=$$([ -d $$abs.seeds ] && echo $$abs.seeds || true); \
	  (cd $(FUZZ_BUILD)/runs && $$abs -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $$seeds >/dev/null 2>$$name.log) || \
	    { echo "fuzz: $$name failed; see $$log"; exit 1; }; \
	  done_line=$$(grep -a 'DONE' $$log | tail -n 1); \
	  echo "fuzz: $$name: cov $$(echo "$$done_line" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')" \
	    "ft $$(echo "$$done_line" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')" \
	    "runs $$(sed -n 's/^stat::number_of_executed_units: *//p' $$log)"; \
	done

# clang-tidy (.clang-tidy) on the C++ files changed since the branch left
# LINT_BASE (committed or not), using
# the compile commands of the build folder.
LINT_BASE ?= main
lint: configure
	@base=$$(git merge-base $(LINT_BASE) HEAD); \
	files=$$(git diff --name-only --diff-filter=d $$base -- '*.cpp' '*.cc' | grep -v '^build'); \
	headers=$$(git diff --name-only --diff-filter=d $$base -- '*.h' | sed 's/[.]/[.]/g' | paste -sd'|'); \
	if [ -z "$$files" ]; then echo "lint: no changed C++ files"; exit 0; fi; \
	echo "lint: $$(echo $$files | wc -w) files"; \
	clang-tidy -p $(BUILD) --quiet --header-filter="$${headers:-^$$}" $$files

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
