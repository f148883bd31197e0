/*
 * Binds the module to its window and runs DataModuleCreate, which is empty, through
 * platform::Guarded.
 */
#include "DataModuleUnit.h"

#include "MainFormUnit.h"

TMainDM::TMainDM(TMainForm &form) : FMainForm(form) {
  platform::Guarded(FMainForm.Messages(), [this] { DataModuleCreate(); });
}

TMainDM::~TMainDM() = default;

void TMainDM::DataModuleCreate() {}
