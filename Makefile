# Entry points: `make run` (the main job) and `make test` (every test).
BUILD    ?= build
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
HOME_DIR := $(if $(VESK_HOME),$(VESK_HOME),$(CURDIR)/.vesk-home)

# help2man writes the manual page; dpkg-dev (dpkg-shlibdeps) and man-db serve the package and its test;
# toml++ reads Codex's config.toml and Nettle hashes its hooks for their trust.
PACKAGES      := g++ cmake make libgtest-dev libsqlite3-dev nlohmann-json3-dev libcli11-dev \
                 libtomlplusplus-dev nettle-dev help2man dpkg-dev man-db
BENCH_PACKAGES := libbenchmark-dev hyperfine sqlite3 strace
FUZZ_PACKAGES  := clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev

.PHONY: all deps clients build run test test-sanitize bench fuzz package clean windows windows-deps \
        windows-clients test-windows package-windows

all: build

# Installs whatever Debian packages are missing; without root it names them and stops.
define install_missing
	@missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing </dev/null; \
	  else \
	    echo "missing packages:$$missing -- install them as root (apt-get install$$missing)"; exit 1; \
	  fi; \
	fi
endef

deps:
	$(call install_missing,$(PACKAGES))

# The real clients the end-to-end tests drive (the Claude Code, Codex and Gemini CLIs, the MCP SDK's client),
# pinned by tests/clients/package-lock.json and installed into its git-ignored node_modules.
CLIENTS := tests/clients
clients:
	@command -v npm >/dev/null 2>&1 || $(MAKE) --no-print-directory deps PACKAGES="nodejs npm"
	@if [ ! -f $(CLIENTS)/node_modules/.package-lock.json ] || \
	    [ $(CLIENTS)/package-lock.json -nt $(CLIENTS)/node_modules/.package-lock.json ]; then \
	  cd $(CLIENTS) && npm ci --no-audit --no-fund --ignore-scripts </dev/null; \
	fi

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@mkdir -p "$(HOME_DIR)"
	VESK_HOME="$(HOME_DIR)" $(BUILD)/tests/result_variants
	@echo
	@echo "The same home with the mirl tool:"
	@echo "  VESK_HOME=\"$(HOME_DIR)\" $(BUILD)/mirl list"
	@echo "  VESK_HOME=\"$(HOME_DIR)\" $(BUILD)/mirl doctor"
	@echo "  VESK_HOME=\"$(HOME_DIR)\" $(BUILD)/mirl --help"

test: build clients
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 300

# build/mirl_<version>_<arch>.deb, installable with apt install ./build/mirl_*.deb
package: build
	cd $(BUILD) && cpack -G DEB

test-sanitize: deps clients
	cmake -S . -B $(BUILD)-sanitize -DCMAKE_BUILD_TYPE=Debug -DMIRL_SANITIZE=ON
	cmake --build $(BUILD)-sanitize -j $(JOBS)
	cd $(BUILD)-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(JOBS) --output-on-failure --timeout 600

bench: deps clients
	$(call install_missing,$(BENCH_PACKAGES))
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DMIRL_BENCH=ON
	cmake --build $(BUILD)-bench -j $(JOBS) --target mirl_bench mirl list_baseline whole_process_fixture wake_latency
	$(BUILD)-bench/bench/mirl_bench
	bash bench/whole_process.sh $(BUILD)-bench
	$(BUILD)-bench/bench/wake_latency

fuzz: deps
	$(call install_missing,$(FUZZ_PACKAGES))
	CXX=clang++-16 cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRL_FUZZ=ON
	cmake --build $(BUILD)-fuzz -j $(JOBS)
	bash fuzz/run.sh $(BUILD)-fuzz

# --- Windows: cross-built with MinGW-w64, tested under Wine (in progress: the floor for now) ---
WIN_BUILD    ?= $(BUILD)-windows
WIN_DEPS     := $(WIN_BUILD)/deps
# The posix-thread flavour of the compilers: the win32 one has no std::thread. tcl makes
# SQLite's one-file source; nlohmann/json, CLI11 and toml++ are header-only and copied as they are.
WIN_PACKAGES := g++-mingw-w64-x86-64-posix wine wine64 tcl dpkg-dev nlohmann-json3-dev libcli11-dev \
                libtomlplusplus-dev googletest
# Debian ships no SQLite for MinGW: its own source package, the version Debian builds, gives
# the one-file source. That needs a source entry for bookworm's main, made from the binary one.
APT_SOURCES  := /etc/apt/sources.list.d/debian.sources
APT_SRC_LIST := /etc/apt/sources.list.d/mirl-debian-src.sources

windows-deps:
	$(call install_missing,$(WIN_PACKAGES))
	@if [ ! -f $(WIN_DEPS)/sqlite/sqlite3.c ]; then \
	  if ! apt-get source --print-uris sqlite3 >/dev/null 2>&1; then \
	    if [ "$$(id -u)" != 0 ]; then echo "no source entry for apt: add one for bookworm main as root"; exit 1; fi; \
	    awk 'BEGIN { RS = ""; FS = "\n" } /Suites:[^\n]*bookworm( |\n|$$)/ && /Components:[^\n]*main/ { \
	           for (i = 1; i <= NF; i++) { \
	             if ($$i ~ /^URIs:|^Signed-By:/) print $$i; } exit }' $(APT_SOURCES) > $(APT_SRC_LIST).tmp; \
	    { echo "Types: deb-src"; grep '^URIs:' $(APT_SRC_LIST).tmp; echo "Suites: bookworm"; \
	      echo "Components: main"; grep '^Signed-By:' $(APT_SRC_LIST).tmp; } > $(APT_SRC_LIST); \
	    rm -f $(APT_SRC_LIST).tmp; apt-get update -qq; \
	  fi; \
	  rm -rf $(WIN_DEPS)/sqlite-src && mkdir -p $(WIN_DEPS)/sqlite-src $(WIN_DEPS)/sqlite && \
	  (cd $(WIN_DEPS)/sqlite-src && apt-get source -qq sqlite3 </dev/null) && \
	  src=$$(find $(WIN_DEPS)/sqlite-src -mindepth 1 -maxdepth 1 -type d -name 'sqlite3-*' | head -n 1) && \
	  (cd "$$src" && ./configure --quiet >/dev/null && $(MAKE) --no-print-directory sqlite3.c >/dev/null) && \
	  cp "$$src/sqlite3.c" "$$src/sqlite3.h" $(WIN_DEPS)/sqlite/ && rm -rf $(WIN_DEPS)/sqlite-src; \
	fi
	@mkdir -p $(WIN_DEPS)/include && cp -r /usr/include/nlohmann /usr/include/CLI /usr/include/toml++ $(WIN_DEPS)/include/

# The Claude Code CLI for Windows, at the version tests/clients pins, unpacked beside the build.
WIN_CLAUDE_VERSION = $(shell node -p "require('./$(CLIENTS)/package.json').optionalDependencies['@anthropic-ai/claude-code-win32-x64']")
windows-clients:
	@command -v npm >/dev/null 2>&1 || $(MAKE) --no-print-directory deps PACKAGES="nodejs npm"
	@if [ ! -x $(WIN_BUILD)/clients/claude-code-win32-x64/claude.exe ]; then \
	  rm -rf $(WIN_BUILD)/clients && mkdir -p $(WIN_BUILD)/clients/pack && \
	  (cd $(WIN_BUILD)/clients/pack && npm pack --silent \
	     @anthropic-ai/claude-code-win32-x64@$(WIN_CLAUDE_VERSION) </dev/null >/dev/null) && \
	  want=$$(node -p "require('./$(CLIENTS)/package-lock.json').packages['node_modules/@anthropic-ai/claude-code-win32-x64'].integrity") && \
	  got=$$(node -e "const c = require('crypto'), f = require('fs'); \
	    console.log('sha512-' + c.createHash('sha512').update(f.readFileSync(process.argv[1])).digest('base64'))" \
	    $(WIN_BUILD)/clients/pack/*.tgz) && \
	  if [ "$$want" != "$$got" ]; then echo "claude-code-win32-x64: integrity differs from the lock"; exit 1; fi && \
	  mkdir -p $(WIN_BUILD)/clients/claude-code-win32-x64 && \
	  tar -xzf $(WIN_BUILD)/clients/pack/*.tgz -C $(WIN_BUILD)/clients/claude-code-win32-x64 --strip-components=1 && \
	  chmod +x $(WIN_BUILD)/clients/claude-code-win32-x64/claude.exe && rm -rf $(WIN_BUILD)/clients/pack; \
	fi

$(WIN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(WIN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake -DMIRL_WINDOWS_DEPS=$(abspath $(WIN_DEPS))

windows: windows-deps $(WIN_BUILD)/CMakeCache.txt
	cmake --build $(WIN_BUILD) -j $(JOBS)

# What a Windows user unpacks somewhere on PATH: mirl.exe, the README and the Claude Code plugin
# directory, whose commands name mirl as found on PATH (Git Bash runs mirl.exe for it).
WIN_VERSION = $(shell grep -m 1 -o 'mirl VERSION [0-9.]*' CMakeLists.txt | cut -d ' ' -f 3)
WIN_ZIP_DIR = mirl-$(WIN_VERSION)-windows-x64
package-windows: windows
	rm -rf $(WIN_BUILD)/package && mkdir -p $(WIN_BUILD)/package/$(WIN_ZIP_DIR)
	cp $(WIN_BUILD)/mirl.exe README.md $(WIN_BUILD)/package/$(WIN_ZIP_DIR)/
	x86_64-w64-mingw32-strip $(WIN_BUILD)/package/$(WIN_ZIP_DIR)/mirl.exe
	cp -r packaging/claude-plugin $(WIN_BUILD)/package/$(WIN_ZIP_DIR)/claude-plugin
	sed -i 's|/usr/bin/mirl|mirl|g' $(WIN_BUILD)/package/$(WIN_ZIP_DIR)/claude-plugin/hooks/hooks.json \
	  $(WIN_BUILD)/package/$(WIN_ZIP_DIR)/claude-plugin/.mcp.json
	cd $(WIN_BUILD)/package && cmake -E tar cf ../$(WIN_ZIP_DIR).zip --format=zip $(WIN_ZIP_DIR)
	@echo "built $(WIN_BUILD)/$(WIN_ZIP_DIR).zip"

# Every Windows test under Wine, in a prefix of the build's own that lives as long as the run.
test-windows: windows windows-clients
	tests/support/wine-env.sh $(abspath $(WIN_BUILD))/wine-prefix \
	  sh -c 'cd $(WIN_BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 300'

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize $(BUILD)-bench $(BUILD)-fuzz $(WIN_BUILD)
