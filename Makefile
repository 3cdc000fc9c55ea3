# Two commands: `make run` builds and starts the agent, `make test` builds and runs the Linux suite.
# Windows: `make windows` cross-builds korvat-agent.exe, `make test-windows` runs its suite under Wine.
BUILD ?= build
ASAN_BUILD ?= build-asan
WINDOWS_BUILD ?= build-windows
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ARGS ?=

.PHONY: setup setup-test build build-tests run test test-asan bench bench-agent bench-windows clean \
	setup-windows windows test-windows

# What the agent's build needs.
setup:
	./scripts/setup.sh

# Also what the tests and benchmarks need.
setup-test:
	./scripts/setup.sh --test

# CMAKE_FLAGS, when given, reach the build folder's configure step every time; without them a
# configured folder is not configured again (its cache keeps the flags given before).
configure_again = $(if $(strip $(CMAKE_FLAGS)),cmake -S . -B $(BUILD) $(CMAKE_FLAGS),:)

# The agent alone. A build folder made here has the tests and benchmarks switched off, so its
# configure step does not look for their libraries; `make build-tests` switches them on in it.
build: setup
	@if [ -f $(BUILD)/build.ninja ]; then $(configure_again); else \
	  cmake -S . -B $(BUILD) -G Ninja -DKORVAT_BUILD_TESTS=OFF -DKORVAT_BUILD_BENCH=OFF $(CMAKE_FLAGS); fi
	cmake --build $(BUILD) -j $(JOBS) --target korvat-agent

# Everything: the agent, the tests and the benchmarks.
build-tests: setup-test
	@if [ -f $(BUILD)/build.ninja ] && grep -qx 'KORVAT_BUILD_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt 2>/dev/null; then \
	  $(configure_again); else \
	  cmake -S . -B $(BUILD) -G Ninja -DKORVAT_BUILD_TESTS=ON -DKORVAT_BUILD_BENCH=ON $(CMAKE_FLAGS); fi
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/src/korvat-agent $(ARGS)

test: build-tests
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

test-asan: setup-test
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DKORVAT_SANITIZE=ON -DKORVAT_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure --no-tests=error -j $(JOBS)

bench: build-tests
	./$(BUILD)/bench/korvat_bench

# The whole agent measured from outside: idle CPU and wake-ups per thread, capture cost per game
# at each frame rate; then the allocations per frame of every collector and the lap encode
# beside DuckDB's writer. KORVAT_AGENT_BINARY=path measures another build of the agent.
bench-agent: build-tests
	./$(BUILD)/bench/korvat_agent_bench $(ARGS)
	./$(BUILD)/bench/korvat_collector_alloc_bench
	KORVAT_BENCH_TABLE_OUT=$(BUILD)/bench-lap-table.parquet ./$(BUILD)/bench/korvat_bench \
	  --benchmark_filter='Ams2Frame|R3eFrame|F1HandlePacket|EncodeLapFile'
	node tests/readers/duckdb_write_parquet.js $(BUILD)/bench-lap-table.parquet $(BUILD)/bench-lap-duckdb.parquet

setup-windows:
	./scripts/setup.sh --windows

windows: setup-windows
	cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DKORVAT_WINDOWS_DEPS="$$(./scripts/build-windows-deps.sh)" $(CMAKE_FLAGS)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target korvat-agent

test-windows: setup-windows
	CMAKE_FLAGS="$(CMAKE_FLAGS)" JOBS=$(JOBS) ./scripts/test-windows.sh $(WINDOWS_BUILD)

# The idle Windows agent under Wine: CPU and wake-ups per thread (ARGS: --idle-seconds N).
bench-windows: setup-windows
	CMAKE_FLAGS="$(CMAKE_FLAGS)" JOBS=$(JOBS) ./scripts/bench-windows.sh $(WINDOWS_BUILD) $(ARGS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(WINDOWS_BUILD)
