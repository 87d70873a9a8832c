# The only entry points a newcomer needs: make run, make test, make bench.
SHELL := /bin/bash
BUILD := build/default
JOBS ?= $(shell nproc)
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR := $(CURDIR)
# Debug information names the build folder; hashing it would make every clone of
# the same commit miss the cache. Only the recorded working directory of cached
# objects may then name another clone.
export CCACHE_NOHASHDIR := 1

.PHONY: run test bench deps build configure clean format web

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake --preset default >/dev/null

build: web configure
	@cmake --build $(BUILD) -j $(JOBS)

# The front end's bundle, which the shell embeds: built before the C++ side is configured,
# and again only when a source changed.
WEB_SOURCES := $(shell find web/src web/public -type f 2>/dev/null) web/index.html \
  web/package-lock.json web/vite.config.ts $(wildcard web/tsconfig*.json)
web: web/dist/index.html
web/dist/index.html: $(WEB_SOURCES) | deps
	@cd web && npm run --silent build

run: build
	@$(BUILD)/engine/selvarin-sidecar

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600 --no-tests=error
	@./scripts/run-node-checks.sh

bench: build
	@./scripts/bench.sh

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf build
