# The two entry points of a new machine: `make run` and `make test`.
JOBS ?= $(shell nproc)
TEST_DIR ?= build/test
RUN_DIR ?= build/release
TSAN_DIR ?= build/tsan

.PHONY: deps run test build-test build-release build-tsan test-tsan clean

deps:
	@tools/install-deps.sh

build-release: deps
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSUITE_TESTS=OFF
	cmake --build $(RUN_DIR) -j $(JOBS) --target sandrel_run

run: build-release
	@tools/run-main.sh $(RUN_DIR)

# The benchmarks are compiled here too, not run: a change that breaks one shows in CI.
build-test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSUITE_SANITIZE=ON -DSUITE_BENCH=ON
	cmake --build $(TEST_DIR) -j $(JOBS)

# The ASan/UBSan suite (LeakSanitizer on, no retry: an intermittent failure fails the run), then
# the concurrency tests (CTest label `tsan`) under ThreadSanitizer. The times of the ASan suite go
# to $(TEST_DIR)/test-times.xml (JUnit) and the ten slowest are printed, then the files and functions
# long enough to split (a report, not a gate); the status stays the tests'.
test: build-test
	cd $(TEST_DIR) || exit 1; status=0; \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 --output-junit test-times.xml || status=$$?; \
	  python3 $(CURDIR)/tools/slowest-tests.py test-times.xml 10 || true; \
	  python3 $(CURDIR)/tools/size-report.py $(CURDIR) || true; \
	  exit $$status
	$(MAKE) test-tsan

# A second, small tree: only the targets of the tests labelled `tsan`.
build-tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSUITE_TSAN=ON
	cmake --build $(TSAN_DIR) -j $(JOBS) --target tsan_tests

test-tsan: build-tsan
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -L tsan

clean:
	rm -rf build
