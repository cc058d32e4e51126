# The two commands of the README, and the targets they are made of.
#   make run   install what is missing, build, start the service
#   make test  install what is missing, build, run every test
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: run test deps configure build test-unit test-asan bench fuzz clean docs

run: build
	./$(BUILD)/server

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

deps:
	./scripts/install-deps

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja; fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

test-asan: deps
	@if [ ! -f $(ASAN_BUILD)/build.ninja ]; then cmake -S . -B $(ASAN_BUILD) -G Ninja -DQP_SANITIZE=ON -DQP_BENCH=OFF; fi
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS) --timeout 600

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

# The API reference as one self-contained HTML page, $(BUILD)/docs/index.html,
# rendered with the npm tool pinned in docs/render/package-lock.json.
docs: deps
	@if [ ! -f docs/render/node_modules/.package-lock.json ] || [ docs/render/package-lock.json -nt docs/render/node_modules ]; then \
	  cd docs/render && npm ci --no-audit --no-fund && touch node_modules; fi
	node docs/render/render.mjs docs/openapi.yaml $(BUILD)/docs/index.html

# libFuzzer targets, built with clang in their own folder and run for
# FUZZ_SECONDS each over a scratch copy of their seeds; fails on any finding.
# Pick some with FUZZERS="csv json".
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
FUZZERS ?=

fuzz: deps
	@if [ ! -f $(FUZZ_BUILD)/build.ninja ]; then CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DQP_FUZZ=ON -DQP_TESTS=OFF -DQP_BENCH=OFF; fi
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	./scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZERS)

# Service benchmarks (bench/*.sh): loopback only; each builds what it needs.
.PHONY: bench-service bench-compare bench-compare-quick soak
bench-service: configure
	./bench/service_bench.sh

bench-compare: configure
	./scripts/install-bench-deps
	./bench/compare/run.sh

# The invoice and the report at 1 and 8 clients, 2 browsers: under ten minutes.
bench-compare-quick: configure
	./scripts/install-bench-deps
	QUICK=1 ./bench/compare/run.sh

soak: configure
	./bench/soak.sh
