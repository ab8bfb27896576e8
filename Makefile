# Thin wrapper over CMake for the README's commands.
JOBS ?= $(shell nproc)
BUILD := build
ASAN := build-asan

PREFIX ?= /usr/local
DEB := build-deb

.PHONY: all deps build build-asan test bench serve install deb clean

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

# The host listens on 127.0.0.1:2323 unless var/tarnvale.toml says otherwise;
# it prints the address and the telnet command to reach it. Ctrl-C stops it.
serve: build
	@echo "Tarnvale host starting (data in var/); connect with: telnet 127.0.0.1 2323"
	@$(BUILD)/server/tarnvale serve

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
	rm -rf $(BUILD) $(ASAN) $(DEB)
