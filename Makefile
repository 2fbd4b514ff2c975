# The two entry points of a new machine: `make run` and `make test`.
JOBS ?= $(shell nproc)
TEST_DIR ?= build/test
RUN_DIR ?= build/release

.PHONY: deps run test build-test build-release clean

deps:
	@tools/install-deps.sh

build-release: deps
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RUN_DIR) -j $(JOBS) --target sandrel_run

run: build-release
	@tools/run-main.sh $(RUN_DIR)

build-test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSUITE_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)

test: build-test
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

clean:
	rm -rf build
