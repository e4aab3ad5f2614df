# Front door: `make test` sets up a fresh machine, builds and runs every test.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: all bootstrap bootstrap-test build build-asan build-tsan test run node bench clean

all: build

# Installs missing Debian packages (see the script); SKIP_BOOTSTRAP=1 skips it.
# The tests' own set (the Slurm cluster's daemons) only for `make test`.
bootstrap:
ifneq ($(SKIP_BOOTSTRAP),1)
	@./scripts/bootstrap.sh
endif
bootstrap-test:
ifneq ($(SKIP_BOOTSTRAP),1)
	@./scripts/bootstrap.sh --test
endif

# Configures a tree only when it has no build.ninja yet or was configured with
# other options: ninja re-runs configure by itself when a CMake file changes,
# so a second `make build` finds nothing to do.
#   $(call configure,tree,options)
define configure
	@opts='$(CMAKE_GEN) $(2)'; \
	if [ ! -f $(1)/build.ninja ] || [ "$$(cat $(1)/.configure-options 2>/dev/null)" != "$$opts" ]; then \
	  cmake -S . -B $(1) $$opts >/dev/null && echo "$$opts" > $(1)/.configure-options; \
	fi
endef

build: bootstrap
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo)
	@cmake --build $(BUILD) -j $(JOBS)

# The same code under AddressSanitizer and UndefinedBehaviorSanitizer.
build-asan: bootstrap
	$(call configure,$(ASAN_BUILD),-DCMAKE_BUILD_TYPE=Debug -DTESSRA_SANITIZE=ON -DTESSRA_BENCH=OFF)
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

# And under ThreadSanitizer, only the tests labelled `threads`: those where the
# console, chip and hub threads meet the main thread. Nothing else has a second
# thread, so building and running the rest there would find nothing new.
build-tsan: bootstrap
	$(call configure,$(TSAN_BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSRA_SANITIZE_THREAD=ON -DTESSRA_BENCH=OFF -DTESSRA_TEST_LABEL=threads)
	@cmake --build $(TSAN_BUILD) -j $(JOBS)

# Every test in the plain tree; the sanitizer trees run what they can catch
# faults in: ASan/UBSan every `unit` and `system` test (memory and undefined
# behaviour anywhere), TSan the `threads` tests. One tree at a time: the system
# tests' meshes keep radio timing, which a machine loaded twice over breaks.
# Each test runs once: a failure is a failure (`make stress` hunts the rare ones).
# The `cluster` tests (a Slurm cluster in namespaces) run in the plain tree
# only, and skip themselves, saying why, where they cannot run.
CTEST := ctest --output-on-failure -j $(JOBS)
test: bootstrap-test build build-asan build-tsan
	@./scripts/test-cluster check || true
	@$(CTEST) --test-dir $(BUILD)
	@$(CTEST) --test-dir $(ASAN_BUILD) -L 'unit|system'
	@$(CTEST) --test-dir $(TSAN_BUILD) -L threads

# The system tests of build/ and build-asan/, STRESS_ROUNDS rounds with
# STRESS_PARALLEL at once, next to a build that loads the machine; each
# failure is printed with its seed and kept sandbox (scripts/stress-tests).
STRESS_ROUNDS   ?= 6
STRESS_PARALLEL ?= 3
.PHONY: stress
stress: build build-asan
	@./scripts/stress-tests $(STRESS_ROUNDS) $(STRESS_PARALLEL)

# The three-node example mesh in the workbench's shell.
run: build
	@$(BUILD)/bin/quorvel run tools/quorvel/examples/line3.toml

# One repeater on this terminal, with its default root under $HOME
# (ARGS="--fsdir dir" or "--erase" to choose otherwise). The console puts the
# terminal in raw mode; it is restored when the node ends.
node: build
	-@$(BUILD)/bin/tessra-repeater $(ARGS); stty sane 2>/dev/null || true

# Google Benchmark programs, the many-process idle and traffic measure, then
# the repeater process itself (idle cost, console round trip, relay CPU). The
# long runs (bench/quorvel, bench/soak, bench/web) are started by hand.
bench: build
	@set -e; for b in $(BUILD)/bench/*_bench; do echo "== $$b"; "$$b"; done
	@/usr/bin/python3 bench/process/run_idle_bench.py -n 100 --build $(BUILD)
	@set -e; for s in idle console_rtt relay_cpu; do echo "== bench/node/$$s.py"; /usr/bin/python3 bench/node/$$s.py --build $(BUILD); done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)

# Every fuzz target under libFuzzer, FUZZ_SECONDS each (or FUZZ_RUNS
# executions, if sooner), in build-fuzz/ (clang); FUZZ_MERGE=1 keeps the grown
# corpora, minimised, in tests/fuzz/corpus.
FUZZ_SECONDS ?= 60
.PHONY: fuzz
fuzz:
	@FUZZ_RUNS='$(FUZZ_RUNS)' FUZZ_MERGE='$(FUZZ_MERGE)' ./scripts/fuzz.sh $(FUZZ_SECONDS) $(JOBS)
