# make run   installs what the program needs, builds in Release and runs kestrune
#            (as root it also lets the program bind port 80 when run by any user)
# make test  installs what the program and the tests need, builds with
#            ASan+UBSan (the benchmarks too) and runs every test
# make install  builds in Release and installs kestrune, its desktop entry and
#            icon under PREFIX (default /usr/local; DESTDIR is honoured)
# make bench builds the benchmarks in Release (see bench/README.md)
# make fuzz  builds the libFuzzer targets with clang and runs each for
#            FUZZ_SECONDS (default 60; see scripts/run-fuzz)

JOBS  ?= $(shell nproc)
GEN   := -G Ninja
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local

.PHONY: run test build install bench fuzz deps run-deps clean

deps:
	@scripts/install-deps

run-deps:
	@scripts/install-deps run

build: run-deps
	@cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF >/dev/null
	@cmake --build build/release -j $(JOBS) --target kestrune

# The web dashboard's port 80 is reserved for root; the capability lets a
# normal user's kestrune (also the one started at login) bind it. A rebuild
# drops it, so it is granted on every run.
run: build
	@if [ "$$(id -u)" = 0 ]; then \
	  setcap cap_net_bind_service=+ep build/release/src/desktop/kestrune || \
	    echo "make run: could not grant kestrune the right to bind port 80"; \
	fi
	@build/release/src/desktop/kestrune

# As root (and straight into the system, not into a DESTDIR) the installed
# program is also given the right to bind port 80, as for `make run`.
install: build
	@cmake --install build/release --prefix $(PREFIX)
	@if [ "$$(id -u)" = 0 ] && [ -z "$(DESTDIR)" ]; then \
	  setcap cap_net_bind_service=+ep $(PREFIX)/bin/kestrune || \
	    echo "make install: could not grant kestrune the right to bind port 80"; \
	fi

# The benchmarks are built with the tests (never run there), so one that no
# longer builds fails here.
test: deps
	@cmake -S . -B build/test $(GEN) -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON -DKESTRUNE_BENCH=ON >/dev/null
	@cmake --build build/test -j $(JOBS)
	@cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 600
	@FUZZ_SECONDS=15 JOBS=$(JOBS) FUZZ_JOBS=$(JOBS) scripts/run-fuzz
	@JOBS=$(JOBS) scripts/run-tsan

bench:
	@scripts/install-deps bench
	@cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF -DKESTRUNE_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)

fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) scripts/run-fuzz

clean:
	rm -rf build
