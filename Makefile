# What a person types. Every target first makes sure the Debian packages the
# build needs are there (scripts/deps.sh).

BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
COV_BUILD  ?= build-cov
FUZZ_SECONDS ?= 180
BENCH_BUILD ?= build-bench
BUILD32    ?= build-i386
PREFIX     ?= /usr/local
JOBS       ?= $(shell nproc)

CMAKE_GEN = -G Ninja

.PHONY: all deps deps32 build build32 test test-release test-asan test-deb test-ansible test32 \
	test32-suite deb deb32 test-deb32 deb-install-test demo bench bench-deps fuzz fuzz-build \
	fuzz-coverage fuzz-report fuzz-cov-build install format clean

all: build

deps:
	@scripts/deps.sh

# Release build: binaries in build/bin, libraries in build/lib.
build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Every test, then the same suite again under the address and
# undefined-behaviour sanitizers (built with clang, with the fuzz targets
# replaying their corpora), then the Debian package's checks and the Ansible
# collection's playbook.
test: test-release test-asan test-deb test-ansible

test-release: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: deps
	@CC=clang CXX=clang++ cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAM_SANITIZE=ON -DTAM_FUZZ=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The 32-bit (i386) build, the one a 32-bit setup program loads: binaries
# in build-i386/bin, libraries in build-i386/lib. scripts/deps32.sh first
# adds the i386 architecture to the package system, if it lacks it, and
# installs the i386 libraries; it says so before it does.
deps32:
	@scripts/deps32.sh

build32: deps32
	@cmake -S . -B $(BUILD32) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake -DTAM_COMPARE_BUILD=$(abspath $(BUILD)) >/dev/null
	@cmake --build $(BUILD32) -j $(JOBS)

# Every test in the 32-bit build, and that build compared with the 64-bit
# one: the plug-in's exports, and the same sample, demo and migration; then
# the i386 package's checks.
test32: test32-suite test-deb32

test32-suite: build32 build
	ctest --test-dir $(BUILD32) --output-on-failure -j $(JOBS)

# The Ansible collection in contrib/ansible, driving the release build's
# tammig over several local hosts with Debian's ansible-core.
test-ansible: build
	contrib/ansible/tests/run.sh $(BUILD)/bin/tammig

# The Debian package, built by debian/rules into the top of the tree
# (build-deb/ holds its build and package.log); its version is the changelog's.
DEB = tammig_$(shell dpkg-parsechangelog -S Version)_$(shell dpkg --print-architecture).deb
deb: deps
	@rm -rf tammig_*.deb debian/.debhelper debian/tammig debian/files debian/*.substvars \
	    debian/*.debhelper.log debian/debhelper-build-stamp
	@mkdir -p build-deb
	@echo "deb: building $(DEB) (log: build-deb/package.log)"
	@DEB_BUILD_OPTIONS="nocheck noddebs parallel=$(JOBS)" TAMMIG_DEB_DIR=$(CURDIR) \
	    debian/rules binary >build-deb/package.log 2>&1 || \
	    { tail -n 40 build-deb/package.log; echo "deb: the build failed" >&2; exit 1; }

# The same package for i386 (make build32's machine set-up first), from the
# 32-bit build: what a 32-bit setup program loads.
DEB32 = tammig_$(shell dpkg-parsechangelog -S Version)_i386.deb
deb32: deps32
	@rm -rf tammig_*_i386.deb debian/.debhelper debian/tammig debian/files debian/*.substvars \
	    debian/*.debhelper.log debian/debhelper-build-stamp
	@mkdir -p build-deb-i386
	@echo "deb32: building $(DEB32) (log: build-deb-i386/package.log)"
	@DEB_BUILD_OPTIONS="nocheck noddebs parallel=$(JOBS)" TAMMIG_DEB_DIR=$(CURDIR) \
	    TAMMIG_DEB_BUILD=build-deb-i386 dpkg-architecture -ai386 -f -c debian/rules binary \
	    >build-deb-i386/package.log 2>&1 || \
	    { tail -n 40 build-deb-i386/package.log; echo "deb32: the build failed" >&2; exit 1; }

# The package's fields, contents, lintian, a simulated install and a run from
# a scratch root: nothing on the machine changes.
test-deb: deb
	scripts/deb-test.sh $(DEB)

# The same checks of the i386 package, which runs here beside the amd64
# libraries.
test-deb32: deb32
	TAMMIG_DEB_ARCH=i386 scripts/deb-test.sh $(DEB32)

# Installs the package for real, runs tammig from /usr and removes it again.
deb-install-test: deb
	scripts/deb-test.sh --install $(DEB)

demo: build
	$(BUILD)/bin/tammig demo

# The bench's own tools beyond the build's: btrfs and XFS for its loop
# images, FUSE for its file system with a round trip per request.
bench-deps:
	@scripts/deps.sh btrfs-progs xfsprogs fuse3 libfuse3-dev

bench: bench-deps
	@cmake -S . -B $(BENCH_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTAM_BENCH=ON >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	bench/run.sh $(BENCH_BUILD)

# The fuzz targets with every library of ours instrumented for libFuzzer,
# all at once for FUZZ_SECONDS each (fuzz/run.sh; fuzz/grow.sh merges what
# they found into the seeds).
fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-build: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAM_SANITIZE=ON -DTAM_FUZZ=ON \
	    -DTAM_FUZZ_INSTRUMENT=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

# What the seed corpora reach: edges and line coverage per target, as in
# docs/robustness.md. llvm-cov and llvm-profdata come from Debian's llvm.
fuzz-coverage: fuzz-build fuzz-cov-build
	fuzz/coverage.sh $(FUZZ_BUILD) $(COV_BUILD)

fuzz-cov-build: deps
	@scripts/deps.sh llvm
	@CC=clang CXX=clang++ cmake -S . -B $(COV_BUILD) $(CMAKE_GEN) \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAM_FUZZ=ON -DTAM_COVERAGE=ON >/dev/null
	@cmake --build $(COV_BUILD) -j $(JOBS) --target fuzzers

# The fuzzing tables of docs/robustness.md in one go: every target for
# FUZZ_SECONDS, then what the seeds and the run reached (fuzz/report.sh).
fuzz-report: fuzz-build fuzz-cov-build
	fuzz/report.sh $(FUZZ_BUILD) $(COV_BUILD) $(FUZZ_SECONDS)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

format:
	clang-format -i $$(git ls-files '*.h' '*.cpp' '*.c')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(COV_BUILD) $(BENCH_BUILD) $(BUILD32) build-deb \
	    tammig_*.deb \
	    debian/.debhelper debian/tammig debian/files debian/*.substvars debian/*.debhelper.log \
	    debian/debhelper-build-stamp
