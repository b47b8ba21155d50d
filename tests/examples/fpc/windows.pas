{ Stands in for the Windows unit, which Free Pascal has only for Windows targets, so that the
  Pascal example compiles here: just what the example uses. }
unit Windows;

{$MODE DELPHI}

interface

type
  DWORD = LongWord;

function GetLastError: DWORD;

implementation

function GetLastError: DWORD;
begin
  Result := 0;
end;

end.
