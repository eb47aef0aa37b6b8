# make demo   — set up what the demo needs (R, compilers, libcurl, nginx), install the
#               packages in your R library, then open a sample TARN file through nimbra
# make install — install tarnlib and nimbra in your R library (R_LIBS_USER, created
#               if missing), where library(nimbra) finds them; the tests use .rlib
# make test   — set up this machine, then run every test (C++ core, sanitizers, R, a minute of
#               fuzzing per fuzzer, R CMD check)
# make check  — R CMD check of both packages
# make bench  — benchmarks (bench/), which print ratios against a reference
# make fuzz   — the fuzzers (fuzz/) for ten minutes each (FUZZ_SECONDS)
SHELL := /bin/bash
RLIB := $(CURDIR)/.rlib
R := R_LIBS=$(RLIB) R
RSCRIPT := R_LIBS=$(RLIB) Rscript
export NIMBRA_SOURCE_DIR := $(CURDIR)/nimbra

.PHONY: demo test check bench bootstrap install install-packages install-user rlib layering \
        core-test core-test-asan r-test clean fuzz-build fuzz-short fuzz

demo:
	bash scripts/bootstrap --demo
	$(MAKE) install-packages install-user
	$(RSCRIPT) scripts/demo.R

test: bootstrap layering core-test core-test-asan rlib r-test fuzz-short check
	@echo "all test suites passed"

bootstrap:
	bash scripts/bootstrap

# The packages in the user's library, for the user's own R sessions; the tests,
# benchmarks and fuzzers run the copy in the project library (.rlib), which
# `make test` alone never carries beyond this folder.
install: rlib install-user

rlib: bootstrap install-packages

install-user: install-packages
	bash scripts/install-user-library $(RLIB) tarnlib nimbra

# Each package is installed again only when a file of its own changed (its
# tests run from the source tree), and then compiles only the objects whose
# sources or headers changed (scripts/install-package). nimbra builds against
# tarnlib's installed headers, so it follows a new tarnlib. The vignettes are
# built by the installed package, as an install from a tarball has them.
PACKAGE_FILES = $(shell find $(1) -path $(1)/tests -prune -o -type f ! -name '*.o' ! -name '*.so' \
                  ! -name '*.d' -print)
install-packages: $(RLIB)/.installed-tarnlib $(RLIB)/.installed-nimbra

$(RLIB)/.installed-tarnlib: $(call PACKAGE_FILES,tarnlib) scripts/install-package scripts/r-build.mk
	mkdir -p $(RLIB)
	R_LIBS=$(RLIB) bash scripts/install-package tarnlib $(RLIB)
	touch $@

$(RLIB)/.installed-nimbra: $(call PACKAGE_FILES,nimbra) $(RLIB)/.installed-tarnlib \
                           scripts/install-package scripts/r-build.mk scripts/install-vignettes.R
	R_LIBS=$(RLIB) bash scripts/install-package nimbra $(RLIB)
	$(RSCRIPT) scripts/install-vignettes.R nimbra $(RLIB) >/dev/null
	touch $@

layering:
	python3 scripts/check-layering

# The optimised build (tests and benchmarks) carries no debugging information:
# it costs a quarter of the build. The sanitizer build, where a failure is
# taken apart, keeps the line tables its reports need (-g1: a quarter less
# compile than full -g) and no optimisation (-O1 doubles its compile time).
# Both compile their sources in batches (NIMBRA_UNITY_BUILD in
# CMakeLists.txt); a build without it suits editing.
CORE_BUILD_FLAGS := -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
                    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DNIMBRA_UNITY_BUILD=ON
ASAN_BUILD_FLAGS := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
                    -DNIMBRA_SANITIZE=ON -DNIMBRA_UNITY_BUILD=ON

# What the suites run; the benchmarks are built by `make bench`. Most suites
# wait on their loopback servers (stalls, back-off, time-outs) far more than
# they compute, so twice as many run as there are cores.
CORE_TEST_TARGETS := core_tests documented_layout_test
CTEST_JOBS := $(shell echo $$(( 2 * $$(nproc 2>/dev/null || echo 1) )))

# Both install what the servers of the tests need (nginx, botocore, Azurite) first.
core-test: bootstrap
	cmake -S . -B build $(CORE_BUILD_FLAGS) >/dev/null
	cmake --build build -j2 --target $(CORE_TEST_TARGETS)
	cd build && ctest -j$(CTEST_JOBS) --output-on-failure

core-test-asan: bootstrap
	cmake -S . -B build-asan $(ASAN_BUILD_FLAGS) >/dev/null
	cmake --build build-asan -j2 --target $(CORE_TEST_TARGETS)
	cd build-asan && ctest -j$(CTEST_JOBS) --output-on-failure

r-test: rlib
	$(RSCRIPT) scripts/run-r-tests.R tarnlib nimbra

check: rlib
	bash scripts/check-packages tarnlib nimbra

# libFuzzer targets under ASan and UBSan, built with clang in build-fuzz/; the
# tarnlib fuzzer starts from files written by the installed tarnlib.
FUZZ_SHORT_SECONDS ?= 60
FUZZ_SECONDS ?= 600

fuzz-build: rlib
	cmake -S fuzz -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	cmake --build build-fuzz -j2
	$(RSCRIPT) fuzz/tarn-seeds.R build-fuzz/seeds/tarn

fuzz-short: fuzz-build
	bash fuzz/run $(FUZZ_SHORT_SECONDS)

fuzz: fuzz-build
	bash fuzz/run $(FUZZ_SECONDS)

bench: rlib
	bash scripts/bootstrap --bench
	cmake -S . -B build $(CORE_BUILD_FLAGS) >/dev/null
	cmake --build build -j2 --target stream_bench remote_bench link_emulator
	./build/stream_bench
	/usr/bin/python3 bench/run_bench.py --build-dir build

clean:
	rm -rf build build-asan build-fuzz .rlib .cache
