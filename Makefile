# Thin wrapper over CMake for the README's commands.
JOBS ?= $(shell nproc)
BUILD := build
ASAN := build-asan

.PHONY: all deps build build-asan test bench serve clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DTARNVALE_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)

test: build build-asan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 1800

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target benches
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

# The host listens on 127.0.0.1:2323 for telnet unless var/tarnvale.toml
# says otherwise, and serves the web terminal on 127.0.0.1:8080. Ctrl-C
# stops it.
serve: build
	@echo "Tarnvale host starting (data in var/). Call it by:"
	@echo "  telnet:  telnet 127.0.0.1 2323"
	@echo "  SSH:     ssh -p 2222 127.0.0.1"
	@echo "  web:     http://127.0.0.1:8080/ in a browser"
	@$(BUILD)/server/tarnvale serve --web 127.0.0.1:8080

clean:
	rm -rf $(BUILD) $(ASAN)
