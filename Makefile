# Thin wrapper over CMake for the README's commands.
JOBS ?= $(shell nproc)
BUILD := build
ASAN := build-asan
TSAN := build-tsan
# WERROR=ON makes every warning of the project's own code an error (.ci/run).
WERROR ?= OFF
# The ThreadSanitizer build compiles only the test programs that start
# threads (tests/CMakeLists.txt gives their tests the label "threads") and
# runs every test of them (the RLogin game server's among them: its
# secrets are checked by the password workers).
TSAN_TARGETS := test_base test_transports test_host test_callers test_server test_sysop test_ssh test_web test_rlogin

PREFIX ?= /usr/local
DEB := build-deb

.PHONY: all deps build build-asan build-tsan check-format test bench serve install deb clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNVALE_WERROR=$(WERROR) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DTARNVALE_SANITIZE=ON -DTARNVALE_WERROR=$(WERROR) >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)

build-tsan: deps
	@cmake -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNVALE_TSAN=ON -DTARNVALE_WERROR=$(WERROR) >/dev/null
	@cmake --build $(TSAN) -j $(JOBS) --target $(TSAN_TARGETS)

check-format: deps
	@scripts/check-format

test: check-format build build-asan build-tsan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 1800
	cd $(TSAN) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
		ctest --output-on-failure -j $(JOBS) --timeout 1800 -L threads

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target benches
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

# The host listens on 127.0.0.1:2323 for telnet unless var/tarnvale.toml
# says otherwise, takes SSH callers on 127.0.0.1:2222 and serves the web
# terminal on 127.0.0.1:8080. Ctrl-C stops it.
serve: build
	@echo "Tarnvale host starting (data in var/). Call it by:"
	@echo "  telnet:  telnet 127.0.0.1 2323"
	@echo "  SSH:     ssh -p 2222 new@127.0.0.1  (log in as new to sign up)"
	@echo "  web:     http://127.0.0.1:8080/ in a browser"
	@$(BUILD)/server/tarnvale serve --ssh 127.0.0.1:2222 --web 127.0.0.1:8080

# The program, the module and the default files under $(PREFIX) (bin,
# lib/tarnvale, share/tarnvale), the systemd unit and its user; DESTDIR
# stages the files elsewhere (packaging).
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# A Debian package of the same files under /usr, in build-deb/.
deb: deps
	@cmake -S . -B $(DEB) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
	@cmake --build $(DEB) -j $(JOBS) --target tarnvale quarnell
	cd $(DEB) && cpack -G DEB
	@ls $(DEB)/*.deb

clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN) $(DEB)
