// A library for the run-time library suite of the Windows build: one known export.
extern "C" __declspec(dllexport) int contract_library_answer() { return 42; }
