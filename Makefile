# Two commands: `make run` builds the demo host and what it loads, and serves;
# `make test` builds everything and runs every test.
# Both install what is missing and build through the CMake presets.

ARGS ?=
# Parallel jobs of every step: the builds, cpprestsdk's build at configure
# time, and the test runs.
JOBS ?= $(shell nproc)
ifeq ($(shell echo '$(JOBS)' | grep -Ex '[1-9][0-9]{0,3}'),)
$(error JOBS must be a whole number from 1 up, not "$(JOBS)")
endif
# The configure builds cpprestsdk with this many jobs (cmake/RkCpprest.cmake),
# as cmake --build does its own.
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
# Under Wine at most 4 tests at once, as the preset has it.
WIN_TEST_JOBS := $(shell n=$(JOBS); echo $$(( n < 4 ? n : 4 )))

.PHONY: run test

run:
	@scripts/ensure-packages.sh
	cmake --preset native
	cmake --build --preset native -j $(JOBS) --target rkhost
	build/native/bin/rkhost $(ARGS)

test:
	@scripts/ensure-packages.sh --with-windows
	cmake --preset native
	cmake --build --preset native -j $(JOBS)
	ctest --preset native -j $(JOBS)
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	cmake --preset win
	cmake --build --preset win -j $(JOBS)
	ctest --preset win -j $(WIN_TEST_JOBS)
