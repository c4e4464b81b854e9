# Checks the #include edges between the library's folders against the layering
# below: a file may include files of its own folder and of the folders its row
# lists, nothing else. Run as a script:
#   cmake -DROOT=<library folder> -P NodraLayering.cmake
# It prints every forbidden edge and fails when there is one.
#
# Layers, lowest first (a folder's files are matched by the longest prefix):
#   util        foundation: errors, threads, logging, memory, Shape
#   util/model_format  the model-file readers: ONNX, protobuf wire, prototxt, Caffe
#               weights, encrypted streams, compressed floats
#   dnn         the accelerator module interface shared with the GPU plug-ins
#   core/base   what kernels run with: tensors, the kernel context, parallel loops
#   core/simd   CPU kernels per instruction set and the built-in BLAS
#   core/tensor_op  tensor operations over the kernels
#   runtime     the engine instance, environments, module managers, plug-in loading
#   core/graph  blobs, views, the graph and its execution
#   audio       the FFT (the spectral layers of core/graph/layer include it)
#   core/graph/layer  layer classes
#   core/graph/fuse   graph fusion passes
#   core/graph/build  building a graph from a model (layer dispatch)
#   api         the exported C functions, the network handle and the API log
#   blas        the BLAS plug-in (sees the BLAS module interface of core/simd)
#   pose        the pose-estimator library (the error classes, the handle registry
#               and the internal exports of api; otherwise only the C interface)
#   dnn/vulkan  the Vulkan plug-in (sees the accelerator module interface):
#     dnn/vulkan/runtime  device, memory, pipelines, shader cache, queue, module, exports
#     dnn/vulkan/ops      one operator family per file pair, and the module's slots
#   dnn/cuda    the CUDA plug-in, in the same rooms:
#     dnn/cuda/device   the device API (device/device_api.h includes no CUDA header)
#     dnn/cuda/runtime  context, memory, module, exports (and the kernels' launchers)
#     dnn/cuda/ops      operator families (see runtime, device and kernels)
#     dnn/cuda/kernels  kernel sources and launchers (nothing of the plug-in)
cmake_policy(SET CMP0007 NEW)
cmake_policy(SET CMP0057 NEW)
set(NODRA_LAYERS
  "util:"
  "util/model_format:util"
  "dnn:util"
  "core/base:util"
  "core/simd:util core/base"
  "core/tensor_op:util core/base core/simd"
  "runtime:util dnn core/base core/simd core/tensor_op"
  "core/graph:util util/model_format dnn core/base core/simd core/tensor_op runtime"
  "audio:util core/base core/simd"
  "core/graph/layer:util util/model_format dnn core/base core/simd core/tensor_op runtime core/graph audio"
  "core/graph/fuse:util util/model_format dnn core/base core/simd core/tensor_op runtime core/graph core/graph/layer"
  "core/graph/build:util util/model_format dnn core/base core/simd core/tensor_op runtime core/graph core/graph/layer core/graph/fuse"
  "api:util util/model_format dnn core/base core/simd core/tensor_op runtime core/graph core/graph/layer core/graph/fuse core/graph/build"
  "blas:util core/base core/simd"
  "pose:util api"
  "dnn/vulkan:util dnn"
  "dnn/vulkan/runtime:util dnn"
  "dnn/vulkan/ops:util dnn dnn/vulkan/runtime"
  "dnn/cuda:util dnn"
  "dnn/cuda/device:util dnn"
  "dnn/cuda/runtime:util dnn dnn/cuda/device dnn/cuda/kernels"
  "dnn/cuda/ops:util dnn dnn/cuda/runtime dnn/cuda/device dnn/cuda/kernels"
  "dnn/cuda/kernels:")

# Files that include no header whose name matches the pattern, quoted or angled:
# "<file>:<regular expression>".
set(NODRA_FORBIDDEN_HEADERS
  "dnn/cuda/device/device_api.h:^(cuda|cublas|cudnn|curand|cufft|cusparse|cusolver|nvrtc)[A-Za-z0-9_]*\\.h$|^(thrust|cub|crt)/")

set(names)
foreach(row IN LISTS NODRA_LAYERS)
  string(REPLACE ":" ";" parts "${row}")
  list(GET parts 0 name)
  list(LENGTH parts n)
  set(allowed "")
  if(n GREATER 1)
    list(GET parts 1 allowed)
    string(REPLACE " " ";" allowed "${allowed}")
  endif()
  list(APPEND names ${name})
  set(ALLOWED_${name} ${name} ${allowed})
endforeach()

# The layer of a path relative to the library folder: the longest matching name.
function(layer_of path out)
  set(best "")
  set(bestlen 0)
  foreach(name IN LISTS names)
    string(LENGTH "${name}/" len)
    string(SUBSTRING "${path}" 0 ${len} head)
    if(head STREQUAL "${name}/" AND len GREATER bestlen)
      set(best ${name})
      set(bestlen ${len})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

if(NOT ROOT)
  message(FATAL_ERROR "ROOT (the library folder) is not set")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*.h ${ROOT}/*.cpp)
set(bad 0)
foreach(rel IN LISTS files)
  layer_of("${rel}" from)
  if(from STREQUAL "")
    continue()
  endif()
  file(STRINGS ${ROOT}/${rel} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" target "${line}")
    layer_of("${target}" to)
    if(to STREQUAL "")
      continue()
    endif()
    list(FIND ALLOWED_${from} ${to} found)
    if(found EQUAL -1)
      message("forbidden include: ${rel} (${from}) -> ${target} (${to})")
      math(EXPR bad "${bad} + 1")
    endif()
  endforeach()
endforeach()
foreach(rule IN LISTS NODRA_FORBIDDEN_HEADERS)
  string(FIND "${rule}" ":" colon)
  string(SUBSTRING "${rule}" 0 ${colon} rel)
  math(EXPR after "${colon} + 1")
  string(SUBSTRING "${rule}" ${after} -1 pattern)
  if(NOT EXISTS ${ROOT}/${rel})
    continue()
  endif()
  file(STRINGS ${ROOT}/${rel} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*" "\\1" target "${line}")
    if(target MATCHES "${pattern}")
      message("forbidden include: ${rel} -> ${target} (this file includes no such header)")
      math(EXPR bad "${bad} + 1")
    endif()
  endforeach()
endforeach()
if(bad GREATER 0)
  message(FATAL_ERROR "${bad} include(s) break the library's layering")
endif()
message("layering holds")
