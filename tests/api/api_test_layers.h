/* Registers the layer builders of the test models under tests/data/onnx/api:
   TestAdd (output = input + 1), TestDnnAdd (the same, on the accelerator path) and
   TestThrow (raises NodraUnimplemented "no compute" when computed). Callable from C;
   the registration lasts until the program ends. */
#ifndef NODRA_API_TEST_LAYERS_H
#define NODRA_API_TEST_LAYERS_H

#ifdef __cplusplus
extern "C" {
#endif

void api_test_register_layers(void);

#ifdef __cplusplus
}
#endif

#endif
