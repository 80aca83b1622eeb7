# Shared by the OCR benchmarks (sourced): onnxruntime for node, and the test
# pictures with the network inputs our engine hands over.

# npm onnxruntime-node into $ort_dir (ORT_DIR, else the build's _deps), once.
ort_setup() {  # build-dir
  ort_dir=${ORT_DIR:-$1/_deps/onnxruntime-node}
  if [ ! -d "$ort_dir/node_modules/onnxruntime-node" ]; then
    mkdir -p "$ort_dir"
    (cd "$ort_dir" && npm install --silent --ignore-scripts --no-save onnxruntime-node >/dev/null)
  fi
}

# The test pictures in $work (removed on exit): pictures (names) and paths.
render_pictures() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  /usr/bin/python3 "$here/../../libscrivel/ocr/tests/render_pictures.py" "$work" >/dev/null
  pictures=(en.png zh.png mixed.png turned.png screen.png)
  paths=()
  for p in "${pictures[@]}"; do paths+=("$work/$p"); done
  mkdir -p "$work/dump"
}
