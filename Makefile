# Set-up and everyday commands. `make demo` and `make test` install whatever is missing first.

PYTHON    ?= python3
VENV      ?= .venv
BUILD     ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_TARGETS ?= $(notdir $(basename $(wildcard tests/fuzz/*_fuzz.cc)))
JOBS      ?= $(shell nproc)

APT_PACKAGES := libre2-dev libzstd-dev libgtest-dev libbenchmark-dev ccache ninja-build cmake pkg-config binutils
PIP_PACKAGES := pytest pytest-xdist scikit-build-core pyarrow

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
VPY  := $(VENV)/bin/python
CMAKE_COMMON := -G Ninja -DPython_EXECUTABLE=$(abspath $(VPY))

.PHONY: all deps build build-asan build-asan-after-release build-tsan test test-cpp test-py test-asan test-tsan demo bench fuzz clean

all: build

# Debian packages: installed only when one of them is missing.
VENV_STAMP := $(VENV)/.installed-$(shell echo $(PIP_PACKAGES) | md5sum | cut -c1-8)

deps: $(VENV_STAMP)
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get -o Acquire::Retries=5 update -qq && \
	    DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get -o Acquire::Retries=5 install -y -qq $$missing; \
	fi

# A download the network cuts short is tried again: pip resumes a partial file where its version
# can, and the whole install is run up to five times, waiting half a minute, then one, two and four
# minutes, so that a network that is away for minutes is waited for too.
PIP_RETRY = wait=30; for i in 1 2 3 4 5; do "$$@" && exit 0; [ $$i = 5 ] || { echo "install failed; trying again in $$wait s"; sleep $$wait; wait=$$((wait * 2)); }; done; exit 1
$(VENV_STAMP):
	@test -x $(VPY) || $(PYTHON) -m venv $(VENV)
	sh -c '$(PIP_RETRY)' sh $(VPY) -m pip install -q --retries 10 --upgrade pip
	@resume=$$($(VPY) -m pip install --help | grep -q -- --resume-retries && echo "--resume-retries 10"); \
	  sh -c '$(PIP_RETRY)' sh $(VPY) -m pip install -q --retries 10 $$resume $(PIP_PACKAGES)
	@touch $@

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release

# -Og rather than -O1: the instrumented engine compiles in well under half the time (the unrolled
# decoders most of all) and runs the tests at much the same speed. The unit tests' own objects are
# the release build's (they compile alike in both), so the sanitizer build comes after it.
$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1" -DTARVIK_SANITIZE=ON \
	  -DTARVIK_SHARED_TEST_BUILD=$(abspath $(BUILD))

$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DTARVIK_TSAN=ON

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: build
	@$(MAKE) --no-print-directory build-asan-after-release

# The sanitizer build alone, for a caller that has built the release tree already: CI compiles it
# while the release tests run.
build-asan-after-release: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Each pytest worker imports every test module, and pytest rewrites a module's asserts on import
# unless it finds the rewritten module cached: the cache goes under the release tree, written even
# where the environment asks for no bytecode, so that only the first run rewrites. Temporary
# directories live in the tree tested (emptied when the next run starts): under the system's temporary
# directory each run would first delete the oldest runs' files, whoever made them.
PYTEST_ENV = env -u PYTHONDONTWRITEBYTECODE PYTHONPYCACHEPREFIX=$(abspath $(BUILD))/pycache
test-py: build
	PYTHONPATH=$(BUILD)/pkg $(PYTEST_ENV) $(VPY) -m pytest -q -n $(JOBS) --basetemp=$(BUILD)/pytest-tmp tests

test: test-cpp test-py

# The sanitizer runtime must be the first library of the interpreter process. The C++ runtime is
# preloaded beside it: the interpreter does not link it, and without it the sanitizer's hook on
# throwing finds no real throw routine and aborts the first C++ exception in the extension.
ASAN_PRELOAD = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so)
# Under the sanitizers every process start costs a third of a second, so the unit tests run as a
# few processes, each a shard of the test list, rather than one process per test. Each job takes
# shards in turn, four shards to a job, after the slowest tests, each a process of its own that
# starts first, longest first: a minute-long test taken last would keep one core busy while the
# other idles.
ASAN_SHARDS = $(shell echo $$((4 * $(JOBS))))
ASAN_SLOW_FIRST = GroupBySpill.SubPartitionsKeepTheRowsAndOrderOfTheUnsplitRoute \
  JoinInMemory.SizesAroundTheParallelThresholdAgreeOnOneAndEightWorkers GroupByParallel.NumericRoutesEqualOneWorker \
  GroupByParallel.StrKeyRoutesEqualOneWorker DenseLinkTest.PoolLinkEqualsSerialLink PartitionTableTest.LargeTablesAgreeAcrossBuilds \
  DenseKeyTableTest.ParallelFillGivesAllUnsetForEveryWorkerCount GroupByRadix.EqualsTheSerialRouteWithStartRows \
  SortTable.EveryRouteGivesTheSameOrder ExternalSort.SortTableOverTheBudgetGathersEveryKindInSlices
# Unit tests whose point is size or depth run in the release build's ctest only: under the
# sanitizers each takes a minute or more of a two-core run. They are a hundred megabytes of CSV
# read on one worker and on eight, expression trees and chains deep enough to overflow a recursive
# walk, and the radix group-by over 12,000 keys against the serial route (the parallel group-by's
# smaller cases run under the sanitizers in the other GroupByParallel tests and the Python tests).
ASAN_RELEASE_ONLY = CsvRead.AHundredMegabytesReadAlikeOnOneAndEightWorkers:Expr.DeepTreesAreWalkedWithoutRecursion:$\
  Expr.LongChainIsDestroyedWithoutStackGrowth:GroupByParallel.RadixRowTableAndAccumulatorBuildsEqualTheSerialRoute
empty :=
space := $(empty) $(empty)
ASAN_SHARD_FILTER = -$(ASAN_RELEASE_ONLY):$(subst $(space),:,$(strip $(ASAN_SLOW_FIRST)))
test-asan: build-asan
	@rm -f $(ASAN_BUILD)/unit-*.log; rc=0; \
	{ for t in $(ASAN_SLOW_FIRST); do echo "$$t $$t 1 0"; done; \
	  seq 0 $$(($(ASAN_SHARDS) - 1)) | sed 's/.*/shard-& $(ASAN_SHARD_FILTER) $(ASAN_SHARDS) &/'; } | \
	  xargs -P $(JOBS) -L 1 sh -c 'GTEST_TOTAL_SHARDS=$$3 GTEST_SHARD_INDEX=$$4 $(ASAN_BUILD)/tarvik_tests --gtest_brief=1 \
	    --gtest_filter=$$2 > $(ASAN_BUILD)/unit-$$1.log 2>&1' sh || rc=1; \
	tail -q -n 2 $(ASAN_BUILD)/unit-*.log; \
	if [ $$rc != 0 ]; then cat $(ASAN_BUILD)/unit-*.log; exit 1; fi
	LD_PRELOAD="$(ASAN_PRELOAD)" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  PYTHONPATH=$(ASAN_BUILD)/pkg $(PYTEST_ENV) $(VPY) -m pytest -q -n $(JOBS) -p no:cacheprovider \
	  --basetemp=$(ASAN_BUILD)/pytest-tmp tests

# The threaded unit tests (the pool, scoped threads, shared dictionary answers, parallel distinct
# counts, group-by merge partitions, the split radix sort) under ThreadSanitizer, then the Python
# tests that drive the engine from several threads at once (collects from several threads, progress
# read and cancellation from another thread, the object locks, Ctrl-C on a worker thread, remote
# workers cancelled mid-call) and the pool (a query on one worker and on four) on an extension
# built likewise. The interpreter is not instrumented: only what the engine and the binding do is
# checked.
build-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tarvik_tests _tarvik tarvik_test_worker

TSAN_PRELOAD = $(shell g++ -print-file-name=libtsan.so) $(shell g++ -print-file-name=libstdc++.so)
TSAN_PY_TESTS = tests/test_binding.py tests/test_collect.py tests/test_interrupt.py tests/test_lazyframe.py \
  tests/test_distributed.py tests/test_remote.py tests/test_group_by_parallel.py tests/test_join_parallel.py
TSAN_PY_SELECT = (thread or cancel or lock or interrupt or sigint or progress or workers) and not model and not signatures and not mapping
test-tsan: build-tsan
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(TSAN_BUILD)/tarvik_tests --gtest_brief=1
	LD_PRELOAD="$(TSAN_PRELOAD)" TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  PYTHONPATH=$(TSAN_BUILD)/pkg $(VPY) -m pytest -q -n $(JOBS) -p no:cacheprovider -k "$(TSAN_PY_SELECT)" $(TSAN_PY_TESTS)

# The demo's sales table has DEMO_ROWS rows.
DEMO_ROWS ?= 3000000
demo: build
	PYTHONPATH=$(BUILD)/pkg $(VPY) examples/demo.py $(DEMO_ROWS)

bench: build
	cmake -S . -B $(BUILD)-bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DTARVIK_TESTS=OFF -DTARVIK_BENCH=ON
	cmake --build $(BUILD)-bench -j $(JOBS)
	@for b in $(BUILD)-bench/bench_*; do [ -x "$$b" ] && "$$b" || true; done
	@for s in bench/*.py; do [ -f "$$s" ] && PYTHONPATH=$(BUILD)/pkg $(VPY) "$$s" || true; done

# Every fuzz target of tests/fuzz (tests/fuzz/*_fuzz.cc) as a libFuzzer binary built with clang under
# AddressSanitizer and UBSan, all run at once for FUZZ_SECONDS seconds (FUZZ_TARGETS=name_fuzz picks
# some); not part of test or CI. Findings land in $(FUZZ_BUILD)/findings/<target>/, and a table of
# targets, executions and findings ends the run. Seeds are written by the release build.
FUZZ_SECONDS ?= 600
fuzz: build
	@command -v clang++ >/dev/null || { $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq clang; }
	cmake -S . -B $(FUZZ_BUILD) $(CMAKE_COMMON) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DTARVIK_SANITIZE=ON -DTARVIK_TESTS=OFF -DTARVIK_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)
	PYTHONPATH=$(BUILD)/pkg $(VPY) tests/fuzz/run_fuzz.py $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BUILD)-bench $(FUZZ_BUILD)
