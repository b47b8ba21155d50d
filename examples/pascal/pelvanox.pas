{ pelvanox.dll for Free Pascal and Delphi hosts on Windows, 32-bit or 64-bit like the DLL. }
unit Pelvanox;

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}

interface

uses
  Windows, SysUtils;

{ int32_t __stdcall HoleVerbindung(int32_t Programm, wchar_t *Buffer, int32_t Size)
  Buffer: nil, or room for Size + 1 UTF-16 units. Result: the length, or -1 (see GetLastError). }
function HoleVerbindung(Programm: LongInt; Buffer: PWideChar; Size: LongInt): LongInt; stdcall;
  external 'pelvanox.dll' name 'HoleVerbindung';

{ The connection string of a product: the length first, then the text. A failure raises
  EOSError with the last error in ErrorCode. }
function Verbindung(Programm: LongInt): UnicodeString;

implementation

const
  Versuche = 5;
  ERROR_MORE_DATA_CODE = 234;

procedure Fehlschlag(Code: DWORD);
var
  E: EOSError;
begin
  E := EOSError.CreateFmt('HoleVerbindung failed, error %d', [Code]);
  E.ErrorCode := Code;
  raise E;
end;

function Verbindung(Programm: LongInt): UnicodeString;
var
  N, Kopiert, Versuch: LongInt;
  Puffer: array of WideChar;
begin
  N := HoleVerbindung(Programm, nil, 0);
  for Versuch := 1 to Versuche do
  begin
    if N < 0 then
      Fehlschlag(GetLastError); { -1: nothing was written, the last error says why }
    SetLength(Puffer, N + 1);
    Kopiert := HoleVerbindung(Programm, @Puffer[0], N);
    if Kopiert < 0 then
      Fehlschlag(GetLastError);
    if Kopiert <= N then
    begin
      { Copied, also when it got shorter meanwhile; the text ends at its first #0. }
      Result := PWideChar(@Puffer[0]);
      Exit;
    end;
    N := Kopiert; { it grew between the two calls: ask with the new length }
  end;
  Fehlschlag(ERROR_MORE_DATA_CODE);
end;

end.
