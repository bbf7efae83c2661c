# The two commands a fresh Debian machine needs: `make demo` and `make test`.
BUILD ?= build
PREFIX ?= /usr/local
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all bootstrap configure build test demo efi install deb clean fuzz fuzz-run coverage mutants

# The libFuzzer targets under ASan and UBSan, in a build of their own.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
COVERAGE_BUILD ?= build-coverage

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	$(BUILD)/imagegate demo

efi: configure
	cmake --build $(BUILD) --target imagegate_efi
	scripts/efi-size $(BUILD)/imagegate.efi

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package of the command with its man page and docs, left in $(BUILD).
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
