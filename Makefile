# SPDX-License-Identifier: GPL-3.0-or-later
# The two commands of the README: `make run` and `make test`.
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test build deps deps-test configure bench test-asan fuzz torture clean install uninstall package

run: deps build
	./$(BUILD)/tresk

# install-deps has just installed what every suite needs, so here a skipped suite fails the run.
test: deps-test build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS) -LE 'torture-long' \
	  --output-junit ctest-results.xml
	scripts/check-no-skips $(BUILD)/ctest-results.xml

deps:
	@scripts/install-deps build

deps-test:
	@scripts/install-deps test

configure:
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

bench: deps-test
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRESK_TESTS=ON -DTRESK_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	cd build-bench && for b in bench/bench_*; do [ -x "$$b" ] && QT_QPA_PLATFORM=offscreen "$$b"; done
	# From the click in Chromium to the filled fields, over 100 fills (skipped without chromium).
	cd build-bench && TRESK=$$PWD/tresk TRESK_CLI=$$PWD/tresk-cli BROWSER_HOST=$$PWD/tresk-browser-host \
	  EXTENSION=$$PWD/browser-extension TRESK_BENCH_FILLS=100 bash ../tests/browser/test_chromium_e2e.sh || [ $$? -eq 77 ]

test-asan: deps-test
	scripts/test-asan

fuzz: deps-test
	scripts/fuzz

torture: deps-test build
	cd $(BUILD) && ctest --output-on-failure -L 'torture-long'

# Installing: `make install` (PREFIX=~/.local needs no root; DESTDIR is honoured), `make uninstall`
# removes what the last install wrote, `make package` builds the Debian package in $(BUILD).
PREFIX ?= /usr/local
INSTALLED ?= $(BUILD)/installed-files.txt

# CMake's manifest is kept as installed-files.txt: the test suite's own installs rewrite the original.
install: build
	cmake --install $(BUILD) --prefix "$(patsubst ~%,$(HOME)%,$(PREFIX))"
	{ cat $(BUILD)/install_manifest.txt; echo; } >> "$(INSTALLED)"

uninstall:
	@[ -f "$(INSTALLED)" ] || { echo "Nothing to uninstall: no install from $(BUILD) is recorded" >&2; exit 1; }
	@sort -u "$(INSTALLED)" | while IFS= read -r f; do \
	  if [ -n "$$f" ] && { [ -e "$$f" ] || [ -L "$$f" ]; }; then rm -f -- "$$f" && echo "Removed $$f"; fi; done
	rm -f "$(INSTALLED)"

package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) build-bench build-asan build-fuzz
