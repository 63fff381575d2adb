# The two commands of the README: `make run` and `make test`.
JOBS := $(shell nproc)

# Root passes file modes: its tests run without the capabilities that override them, so that the
# cases about unreadable and unwritable files run as well.
DROP_MODE_OVERRIDE := setpriv --bounding-set=-dac_override,-dac_read_search --
TESTER := $(if $(filter 0,$(shell id -u)),$(DROP_MODE_OVERRIDE))

.PHONY: setup configure build run test test-asan bench fuzz package clean

setup:
	@bash scripts/setup

configure: setup
	@cmake --preset dev >/dev/null

build: configure
	@cmake --build --preset dev -j $(JOBS)

# Only the program and lunso-call: the tests are most of the build and `make run` does not need them. Without
# GTK's accessibility bridge in the program's own windows. The web views keep theirs: WebKit asks
# the session bus for the accessibility bus whatever NO_AT_BRIDGE says, so on a fresh session bus
# that bus's daemon and the accessibility registry it starts print a few lines of their own.
# Handing WebKit a bus address that leads nowhere only trades them for a warning of its web process.
run: configure
	@cmake --build --preset dev -j $(JOBS) --target lunso lunso-call
	NO_AT_BRIDGE=1 ./build/dev/lunso

# The package update test installs a package: it runs apart, with the rights that takes, and
# builds its packages with the same job count.
test: build
	@$(TESTER) ctest --preset dev -j $(JOBS) --label-exclude deb
	@LUNSO_JOBS=$(JOBS) ctest --preset dev --label-regex deb

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer (not part of
# `make test`, to keep it quick on small machines). This build compiles every source on its own,
# not in batches, so a source that leans on another of its batch fails here.
test-asan: setup
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@$(TESTER) ctest --preset asan -j $(JOBS)

bench:
	@bash scripts/setup --bench
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@for b in build/bench/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# The Debian package, build/package/lunso_<version>_amd64.deb: a hardened release build of the
# program alone.
package: setup
	@cmake --preset package >/dev/null
	@cmake --build --preset package -j $(JOBS)
	@cd build/package && cpack >/dev/null && ls "$$PWD"/lunso_*_amd64.deb

# The fuzz targets (clang, libFuzzer) for a bounded time; FUZZ_SECONDS per target.
FUZZ_SECONDS ?= 120
fuzz:
	@JOBS=$(JOBS) bash scripts/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
