# The only entry points a newcomer needs: make run, make test, make bench; make sanitize
# and make fuzz look for memory faults.
SHELL := /bin/bash
BUILD := build/default
JOBS ?= $(shell nproc)
# The compiler cache's settings come with its command (CMakeLists.txt).

.PHONY: run test tidy lint format-check bench sanitize tsan fuzz deps build configure clean format web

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

test: build format-check tidy
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600 --no-tests=error
	@./scripts/run-node-checks.sh

# clang-format must leave every tracked C++ file as it is.
format-check: deps
	@git ls-files -z -- '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror

# clang-tidy over every tracked C++ source (scripts/lint-cpp.sh); a finding fails.
# Clean runs are remembered outside the checkout, so a warm run lints only what
# changed.
tidy: deps
	@TIDY_ONLY=1 JOBS=$(JOBS) ./scripts/lint-cpp.sh

# clang-format and clang-tidy over the C++ tree; a finding fails.
lint: deps
	@JOBS=$(JOBS) ./scripts/lint-cpp.sh

bench: build
	@./scripts/bench.sh

# The C++ tests (the corpus replays included) built with AddressSanitizer and
# UndefinedBehaviorSanitizer, float-cast overflow included; a report fails its test.
SANITIZER_ENV := ASAN_OPTIONS=detect_stack_use_after_return=1:detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$(CURDIR)/scripts/ubsan.supp
sanitize: web deps
	@cmake --preset debug >/dev/null
	@cmake --build build/debug -j $(JOBS)
	@$(SANITIZER_ENV) ctest --test-dir build/debug --output-on-failure -j $(JOBS) --timeout 900 --no-tests=error

# The engine's tests under ThreadSanitizer (the shell's WebKit tests left out: see
# the tsan test preset).
tsan: web deps
	@cmake --preset tsan >/dev/null
	@cmake --build build/tsan -j $(JOBS)
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --preset tsan -j $(JOBS) --timeout 900

# Every fuzz target under libFuzzer for FUZZ_SECONDS each (FUZZ_TARGETS: a subset by
# name); what they find lands in build/fuzz/findings/<target>/.
FUZZ_SECONDS ?= 60
fuzz:
	@./scripts/install-deps.sh fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build build/fuzz --target fuzz -j $(JOBS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_TARGETS="$(FUZZ_TARGETS)" ./scripts/fuzz.sh

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf build
