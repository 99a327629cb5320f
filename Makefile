# make test   installs what is missing, builds with sanitizers and runs every test
#             (-Og -g1: line tables only, enough for file:line in sanitizer reports;
#             CTEST_JOBS tests at a time: as many of them wait, twice JOBS, at most JOBS+4)
# make bench  builds in Release and runs the benchmarks (LOCKWREN_BENCH_DIR: where the sync
#             benchmark's files go, /var/tmp by default; it runs once more on tmpfs)
# make fuzz   builds the fuzz targets with clang and runs each for a while
# make tidy  runs clang-tidy (.clang-tidy) over the library sources; TIDY_FILES narrows it
# make run   builds the program and the test server (build/run), starts the server with its own
#            data, writes the server setting, prints an invitation and starts the program
#            (PORT=8080, EMAIL=anna@example.org)
# make testserver  builds and starts the loopback test server (data in build/testserver-data)
# make soak  the seeded run of two devices through their mounted folders, longer than in
#            make test: SEEDS=N (seeds 1..N) or SEEDS=FIRST-LAST, STEPS steps per seed
JOBS ?= $(shell nproc)
CTEST_JOBS ?= $(shell j=$(JOBS); echo $$(( j * 2 < j + 4 ? j * 2 : j + 4 )))
TEST_DIR := build/test
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
PORT ?= 8080
EMAIL ?= anna@example.org
RUN_DIR := build/run
TIDY_DIR := build/tidy
SEEDS ?= 20
STEPS ?= 60
TIDY_FILES ?= $(CURDIR)/(core|client|sync|platform|testserver)/(src|support)/
FUZZ_TARGETS := $(basename $(notdir $(wildcard fuzz/fuzz_*.cpp)))

TEST_CONFIGURE = cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_FLAGS_DEBUG="-Og -g1" -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" \
	  -DLOCKWREN_SANITIZE=ON -DLOCKWREN_TESTS=ON

export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1

.PHONY: test test-build test-run deps bench-deps bench fuzz testserver run tidy clean soak

deps:
	@bash scripts/install-deps.sh

bench-deps:
	@bash scripts/install-deps.sh bench

# The last line gives the whole run's wall time and the build's and the tests' shares.
test:
	@t0=$$(date +%s); status=0; \
	$(MAKE) --no-print-directory test-build || status=$$?; t1=$$(date +%s); \
	if [ $$status -eq 0 ]; then $(MAKE) --no-print-directory test-run || status=$$?; fi; t2=$$(date +%s); \
	m() { echo "$$(( $$1 / 60 )) min $$(( $$1 % 60 )) s"; }; \
	echo "make test: $$(m $$((t2 - t0))) wall (build $$(m $$((t1 - t0))), tests $$(m $$((t2 - t1))))"; \
	exit $$status

test-build: deps
	$(TEST_CONFIGURE)
	cmake --build $(TEST_DIR) -j $(JOBS)

test-run:
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(CTEST_JOBS)

soak: deps
	$(TEST_CONFIGURE)
	cmake --build $(TEST_DIR) -j $(JOBS) --target lockwren_app_tests
	LOCKWREN_SOAK_SEEDS=$(SEEDS) LOCKWREN_SOAK_STEPS=$(STEPS) \
	  $(TEST_DIR)/app/lockwren_app_tests --gtest_filter='Seeds/TwoMountsSoakTest.*'

bench: bench-deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DLOCKWREN_TESTS=OFF -DLOCKWREN_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@set -e; for b in $(BENCH_DIR)/bench/lockwren_bench_*; do echo "== $$b"; $$b; done
	@echo "== $(BENCH_DIR)/bench/lockwren_bench_sync on tmpfs"
	LOCKWREN_BENCH_DIR=/dev/shm/lockwren-bench $(BENCH_DIR)/bench/lockwren_bench_sync --benchmark_filter=BM_SyncAtoB

fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DLOCKWREN_TESTS=OFF -DLOCKWREN_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(FUZZ_TARGETS)
	@set -e; for name in $(FUZZ_TARGETS); do \
	  mkdir -p fuzz/corpus/$$name $(FUZZ_DIR)/corpus/$$name; echo "== $$name"; \
	  $(FUZZ_DIR)/fuzz/$$name -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=$(FUZZ_DIR)/ \
	    $(FUZZ_DIR)/corpus/$$name fuzz/corpus/$$name; done
	@echo "new inputs are in $(FUZZ_DIR)/corpus; copy a crash's input into fuzz/corpus/<target>/ to keep it found"

testserver: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DLOCKWREN_TESTS=OFF -DLOCKWREN_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS) --target lockwren-testserver
	mkdir -p build/testserver-data
	$(BENCH_DIR)/testserver/lockwren-testserver --listen 127.0.0.1:$(PORT) --data build/testserver-data --test-controls

run: deps
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOCKWREN_TESTS=OFF
	cmake --build $(RUN_DIR) -j $(JOBS) --target lockwren-app lockwren-testserver
	bash scripts/run-local.sh $(RUN_DIR) $(PORT) $(EMAIL)

# Unity off so every source has its own entry. clang cannot read gcc's
# precompiled headers, so their flags are dropped; each source includes what it uses.
tidy:
	@bash scripts/install-deps.sh tidy
	cmake -S . -B $(TIDY_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLOCKWREN_TESTS=ON -DLOCKWREN_BENCH=OFF \
	  -DLOCKWREN_UNITY_LIBS=OFF -DLOCKWREN_UNITY_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
	mkdir -p $(TIDY_DIR)/db
	sed -E 's/ -include [^ ]*cmake_pch\.hxx//; s/ -Winvalid-pch//; s/ -fpch-preprocess//' \
	  $(TIDY_DIR)/compile_commands.json > $(TIDY_DIR)/db/compile_commands.json
	run-clang-tidy-14 -p $(TIDY_DIR)/db -j $(JOBS) -quiet -clang-tidy-binary clang-tidy-14 '$(TIDY_FILES)'

clean:
	rm -rf build
