#!/usr/bin/env bats
# dev/build-libcurl names its cache entry by a digest of what it builds: the
# target and the build settings. Every checkout of the same sources, wherever
# it lies and whatever directory the script runs from, must find the same
# entry (a new key costs a full libcurl build), and each target its own.

@test "the cache key follows the target and the settings, not the checkout or the working directory" {
  checkout=$BATS_TEST_TMPDIR/another-checkout
  mkdir -p "$checkout/dev" "$checkout/cmake"
  cp "$ORVANE_SOURCE_DIR/dev/build-libcurl" "$checkout/dev/"
  cp -r "$ORVANE_SOURCE_DIR/cmake/toolchains" "$checkout/cmake/"

  native=$(cd "$ORVANE_SOURCE_DIR" && dev/build-libcurl --print-key)
  arm64=$(cd "$ORVANE_SOURCE_DIR" && dev/build-libcurl --arch arm64 --print-key)
  [[ $native =~ ^[0-9a-f]{12}$ ]]
  [[ $arm64 =~ ^[0-9a-f]{12}$ ]]
  [ "$arm64" != "$native" ]
  [ "$(cd "$checkout" && dev/build-libcurl --print-key)" = "$native" ]
  [ "$(cd / && "$checkout/dev/build-libcurl" --arch arm64 --print-key)" = "$arm64" ]

  # A change of the target's toolchain is a change of what is built.
  echo '# another setting' >>"$checkout/cmake/toolchains/aarch64-linux-gnu.cmake"
  [ "$(cd "$checkout" && dev/build-libcurl --arch arm64 --print-key)" != "$arm64" ]
}
