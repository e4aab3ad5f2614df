# Front door: `make test` sets up a fresh machine, builds and runs every test.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: all bootstrap build build-asan build-tsan test bench clean

all: build

bootstrap:
	@./scripts/bootstrap.sh

build: bootstrap
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The same code under AddressSanitizer and UndefinedBehaviorSanitizer.
build-asan: bootstrap
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTESSRA_SANITIZE=ON -DTESSRA_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

# And under ThreadSanitizer: the console and chip threads meet the main thread.
build-tsan: bootstrap
	@cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSRA_SANITIZE_THREAD=ON -DTESSRA_BENCH=OFF >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)

test: build build-asan build-tsan
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -L "unit|system"
	@ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)

# Google Benchmark programs, then the many-process idle and traffic measure.
bench: build
	@set -e; for b in $(BUILD)/bench/*_bench; do echo "== $$b"; "$$b"; done
	@/usr/bin/python3 bench/process/run_idle_bench.py -n 100 --build $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
