# SPDX-License-Identifier: MIT
# The two commands a fresh Debian machine needs: `make demo` and `make test`.
BUILD ?= build
PREFIX ?= /usr/local
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

# The build tool's own "Entering directory" lines say nothing here.
MAKEFLAGS += --no-print-directory

.PHONY: all bootstrap configure build test demo efi install deb clean fuzz fuzz-run coverage mutants

# The libFuzzer targets under ASan and UBSan, in a build of their own.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
COVERAGE_BUILD ?= build-coverage

all: build

bootstrap:
	@scripts/bootstrap

# Compiler lines are left out (CMAKE_RULE_MESSAGES): the build shows one line per target, and
# warnings and errors.
CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_RULE_MESSAGES=OFF $(CMAKE_FLAGS)

configure: bootstrap
	$(CONFIGURE)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# One short line per test (overwritten on a terminal while tests pass); a failing test's output.
test: build
	scripts/run-tests $(BUILD) $(JOBS)

# Only the command the demo runs is built, its build output kept in a log unless it fails.
DEMO_LOG = $(BUILD)/demo-build.log
demo: bootstrap
	@mkdir -p $(BUILD)
	@echo "Building $(BUILD)/imagegate (output in $(DEMO_LOG))..."
	@{ $(CONFIGURE) && cmake --build $(BUILD) --target imagegate -j $(JOBS); } > $(DEMO_LOG) 2>&1 || \
	  { tail -n 40 $(DEMO_LOG); echo "make demo: the build failed; the whole output is in $(DEMO_LOG)" >&2; exit 1; }
	@$(BUILD)/imagegate demo

efi: configure
	cmake --build $(BUILD) --target imagegate_efi
	scripts/efi-size $(BUILD)/imagegate.efi

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package of the command, the flashable driver, the man page and the docs, left in
# $(BUILD) as imagegate_VERSION_ARCH.deb.
deb: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)

fuzz: bootstrap
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DIMAGEGATE_FUZZ=ON -DIMAGEGATE_SANITIZE=ON
	cmake --build $(FUZZ_BUILD) --target fuzz_targets -j $(JOBS)

# Every target for FUZZ_SECONDS from its corpus, side by side; fails on any finding.
fuzz-run: fuzz
	scripts/fuzz-all -b $(FUZZ_BUILD) -t $(FUZZ_SECONDS)

# Line and branch coverage of driver/ per file over the test suite.
coverage: bootstrap
	scripts/coverage $(COVERAGE_BUILD)

# Every mutant of tests/mutants/ against the whole suite, side by side in scratch copies under
# build-mutants/; fails listing every survivor. Settings: MUTANT_JOBS, MUTANT_CTEST_JOBS,
# MUTANT_FILTER and the others that scripts/mutants describes.
mutants: bootstrap
	scripts/mutants
