# make run   installs what is missing, builds in Release and runs kestrune
# make test  installs what is missing, builds with ASan+UBSan and runs every test
# make bench builds the benchmarks in Release (see bench/README.md)

JOBS  ?= $(shell nproc)
GEN   := -G Ninja

.PHONY: run test build bench deps clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF >/dev/null
	@cmake --build build/release -j $(JOBS) --target kestrune

run: build
	@scripts/run-kestrune build/release/src/desktop/kestrune

test: deps
	@cmake -S . -B build/test $(GEN) -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON >/dev/null
	@cmake --build build/test -j $(JOBS)
	@cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	@cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF -DKESTRUNE_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
