# The only entry points a newcomer needs: make run, make test, make bench.
SHELL := /bin/bash
BUILD := build/default
JOBS ?= $(shell nproc)
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: run test bench deps build configure clean format

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake --preset default >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# With a display, the desktop program (which starts or adopts the engine);
# without one, the engine alone.
run: build
	@if [ -n "$${DISPLAY:-}$${WAYLAND_DISPLAY:-}" ]; then \
	  echo "make run: display found, starting the desktop program selvarin"; \
	  exec $(BUILD)/engine/selvarin; \
	else \
	  echo "make run: no display, starting the engine selvarin-sidecar alone"; \
	  exec $(BUILD)/engine/selvarin-sidecar; \
	fi

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600 --no-tests=error
	@./scripts/run-node-checks.sh

bench: build
	@./scripts/bench.sh

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf build
