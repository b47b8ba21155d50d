{ Prints the connection string of each product named on the command line. }
program ShowConnection;

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}
{$APPTYPE CONSOLE}

uses
  SysUtils, Pelvanox;

var
  I, Programm: LongInt;
begin
  ExitCode := 0;
  for I := 1 to ParamCount do
  begin
    Programm := StrToInt(ParamStr(I));
    try
      WriteLn('product ', Programm, ': ', UTF8Encode(Verbindung(Programm)));
    except
      on E: EOSError do
      begin
        WriteLn('product ', Programm, ': failed, error ', E.ErrorCode);
        ExitCode := 1;
      end;
    end;
  end;
end.
