// Which sample loops run: the AVX2 kernels of the DSD packer and the PCM
// widening, where the processor has AVX2, or the plain loops beside them,
// which give the same bytes. One run-time check serves every kernel.
#pragma once

// True when the AVX2 kernels are to run.
bool useVectorKernels();

// Forces the plain loops (true) or hands the choice back to the processor
// check (false): the tests run the whole reader suite both ways, and the
// benchmarks measure both.
void forcePlainLoops(bool plain);
