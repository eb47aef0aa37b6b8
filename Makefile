# make demo   — set up this machine, then open a sample TARN file through nimbra
# make test   — set up this machine, then run every test (C++ core, sanitizers, R, R CMD check)
# make check  — R CMD check of both packages
# make bench  — benchmarks (bench/), which print ratios against a reference
SHELL := /bin/bash
RLIB := $(CURDIR)/.rlib
R := R_LIBS=$(RLIB) R
RSCRIPT := R_LIBS=$(RLIB) Rscript
export NIMBRA_SOURCE_DIR := $(CURDIR)/nimbra

.PHONY: demo test check bench bootstrap install layering core-test core-test-asan r-test clean

demo: install
	$(RSCRIPT) scripts/demo.R

test: bootstrap layering core-test core-test-asan install r-test check
	@echo "all test suites passed"

bootstrap:
	bash scripts/bootstrap

install: bootstrap
	$(R) CMD INSTALL -l $(RLIB) tarnlib >/dev/null
	$(R) CMD INSTALL -l $(RLIB) nimbra >/dev/null

layering:
	python3 scripts/check-layering

# Both install what the servers of the tests need (nginx, botocore, Azurite) first.
core-test: bootstrap
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j2
	cd build && ctest -j2 --output-on-failure

core-test-asan: bootstrap
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DNIMBRA_SANITIZE=ON >/dev/null
	cmake --build build-asan -j2
	cd build-asan && ctest -j2 --output-on-failure

r-test: install
	$(RSCRIPT) scripts/run-r-tests.R tarnlib nimbra

check: install
	bash scripts/check-packages tarnlib nimbra

bench: install
	bash scripts/bootstrap --bench
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j2 --target stream_bench remote_bench
	./build/stream_bench
	/usr/bin/python3 bench/run_bench.py --build-dir build

clean:
	rm -rf build build-asan .rlib .cache
