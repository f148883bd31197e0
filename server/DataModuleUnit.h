#pragma once

#include <QObject>

class TMainForm;

// The server module: the non-visual object behind the main window that talks to the Modbus server.
// Created after the window, released before it.
class TMainDM : public QObject {
  Q_OBJECT

 public:
  explicit TMainDM(TMainForm &form);
  ~TMainDM() override;

  TMainForm &MainForm() const { return FMainForm; }

 private:
  void DataModuleCreate();

  TMainForm &FMainForm;
};
