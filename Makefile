# The two commands a newcomer needs:
#   make demo   install what is missing, build, run the demo on built-in defaults
#   make test   install what is missing, build, run every test
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all bootstrap build demo test package asan-test tsan-test fuzz clean

all: build

bootstrap:
	@scripts/bootstrap.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(BUILD)/tools/mctool demo

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# A Debian package of the library, its headers, CMake and pkg-config files and mctool (build/*.deb).
package: build
	cd $(BUILD) && cpack -G DEB

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer, in a build of their own.
asan-test: bootstrap
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMC_SANITIZE=ON -DMC_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -LE no-sanitize

# The same tests under ThreadSanitizer (g++, whose runtime the shared library can link), in a build
# of their own; scripts/tsan.supp holds the few reports of code we do not build. Left out: the tests
# that must encode raw pictures in real time to pass (lip sync, the host example), which the
# sanitizer's slowdown makes drop pictures on two cores; their code runs under it in other tests.
TSAN_SKIP ?= LipSync|HostExample
tsan-test: bootstrap
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMC_TSAN=ON -DMC_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS="exitcode=66 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
		ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -LE no-sanitize -E "$(TSAN_SKIP)"

# Every libFuzzer target briefly (FUZZ_SECONDS each) on its corpus; clang, in build-fuzz/.
FUZZ_SECONDS ?= 30
fuzz: bootstrap
	scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-fuzz
