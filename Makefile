# The two commands of the README: `make demo` and `make test`; `make sanitize`,
# `make tsan` and `make fuzz` check the code under the sanitizers.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
FUZZ_SECONDS ?= 60
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
ifeq ($(CI),true)
  CMAKE_FLAGS += -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
endif
# DEBUG_INFO=off: the same optimised build without -g, a third faster to make.
ifeq ($(DEBUG_INFO),off)
  CMAKE_FLAGS += '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG'
endif

.PHONY: all deps configure build test install package demo bench sanitize tsan fuzz format check-format clean soak

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

# The soak test at full size: 6 processes x 10 builds on one storage.
soak: build
	@cd $(BUILD_DIR) && ORVANE_SOAK_FULL=1 ctest --output-on-failure -L soak

# Installs under PREFIX (DESTDIR is honoured): the program, its manual page,
# shell completions and JSON Schemas.
install: build
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# build/orvane-build_<version>_<arch>.deb
package: build
	@cd $(BUILD_DIR) && cpack --config CPackConfig.cmake

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer. A
# sanitizer's report exits with status 86, never the 1 of a refused build;
# the end-to-end tests also fail on a report in any output.
sanitize: deps
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_BUILD_BENCH=OFF \
	  "-DORVANE_SANITIZE=address;undefined" $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	@cd $(ASAN_DIR) && \
	  ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:exitcode=86 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=86 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

# The tests labelled "concurrency" (every test of the library and the
# commands, which start threads) under ThreadSanitizer.
tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_BUILD_BENCH=OFF \
	  -DORVANE_SANITIZE=thread $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	@cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -L concurrency

# Every libFuzzer target for FUZZ_SECONDS each, one after another.
fuzz:
	@scripts/install-deps.sh fuzz
	@JOBS=$(JOBS) scripts/fuzz.sh $(FUZZ_SECONDS)

demo: build
	@scripts/demo.sh $(BUILD_DIR)

bench: build
	@scripts/bench.sh $(BUILD_DIR)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

check-format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

clean:
	@rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) build-fuzz
