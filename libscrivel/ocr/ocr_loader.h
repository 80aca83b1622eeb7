// The text recogniser as the library sees it: the OCR module (the networks,
// OpenCV and OpenBLAS: some 140 libraries and a pool of BLAS threads) is a
// separate shared object, libscrivel_ocr.so, loaded on the first picture that
// needs it. A run with --no-ocr, or on documents without pictures, never loads
// it, nor the models.
#pragma once

#include <memory>
#include <string>

#include "ocr/ocr_content_parser.h"

namespace scrivel {

// Whether the folder holds the model files the recogniser needs.
bool HaveModelFiles(const std::string& model_dir);

// The loaded OCR module, loaded now on first use and kept for the life of the
// process; null (logged once to logger, when given) when it cannot be.
void* OcrModule(Logger* logger);

// The recogniser for a model folder, or null (after logging why) when the
// folder lacks its model files. The module and the models load on first use.
std::unique_ptr<PictureRecognizer> MakeOcrRecognizer(const char* model_dir, Logger* logger);

}  // namespace scrivel

// The module's one entry besides the OCR handle functions: a recogniser that
// loads the models of model_dir on its first picture. Owned by the caller.
extern "C" scrivel::PictureRecognizer* ScrivelOcr_Create(const char* model_dir, scrivel::Logger* logger);
