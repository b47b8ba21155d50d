// Prints the connection string of each product named on the command line.
// Build for the DLL's bitness: platform x86 for the 32-bit pelvanox.dll, x64 for the 64-bit one.
using System;
using System.ComponentModel;
using System.Runtime.InteropServices;

public static class Pelvanox
{
    // int32_t __stdcall HoleVerbindung(int32_t Programm, wchar_t *Buffer, int32_t Size)
    [DllImport("pelvanox.dll", EntryPoint = "HoleVerbindung", ExactSpelling = true,
               CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Unicode, SetLastError = true)]
    private static extern int HoleVerbindung(int Programm, [Out] char[] Buffer, int Size);

    private const int Attempts = 5;
    private const int ErrorMoreData = 234;

    // The two-call protocol: the length first, then the text into a buffer of length + 1 chars.
    // -1 means failure; the reason is GetLastError(), which SetLastError = true keeps for
    // Marshal.GetLastWin32Error(), thrown as a Win32Exception.
    public static string ConnectionString(int programm)
    {
        int n = HoleVerbindung(programm, null, 0);
        for (int attempt = 0; attempt < Attempts; ++attempt)
        {
            if (n < 0) throw new Win32Exception(Marshal.GetLastWin32Error());
            var buffer = new char[n + 1];
            int copied = HoleVerbindung(programm, buffer, n);
            if (copied < 0) throw new Win32Exception(Marshal.GetLastWin32Error());
            if (copied <= n)
            {
                // Copied, also when the setting got shorter meanwhile; an inner '\0' ends the copy.
                int end = Array.IndexOf(buffer, '\0');
                return new string(buffer, 0, end < 0 ? n : end);
            }
            n = copied; // it grew between the two calls: ask with the new length
        }
        throw new Win32Exception(ErrorMoreData);
    }
}

public static class ShowConnection
{
    public static int Main(string[] args)
    {
        Console.OutputEncoding = new System.Text.UTF8Encoding(false);  // Encoding.UTF8 would write a byte-order mark first
        int failed = 0;
        foreach (string arg in args)
        {
            int programm = int.Parse(arg);
            try
            {
                Console.WriteLine("product {0}: {1}", programm, Pelvanox.ConnectionString(programm));
            }
            catch (Win32Exception e)
            {
                Console.WriteLine("product {0}: failed, error {1}", programm, e.NativeErrorCode);
                failed = 1;
            }
        }
        return failed;
    }
}
